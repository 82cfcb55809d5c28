// Sets the start type of the Geolocation service entry (lfsvc) in the tests'
// Wine prefix, whose `sc` has no `config`.
// usage: service_start disabled|demand
#include <windows.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 2 || (std::strcmp(argv[1], "disabled") != 0 && std::strcmp(argv[1], "demand") != 0)) {
    std::fprintf(stderr, "usage: service_start disabled|demand\n");
    return 2;
  }
  const DWORD start =
      std::strcmp(argv[1], "disabled") == 0 ? SERVICE_DISABLED : SERVICE_DEMAND_START;
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE service =
      manager != nullptr ? OpenServiceW(manager, L"lfsvc", SERVICE_CHANGE_CONFIG) : nullptr;
  const bool changed =
      service != nullptr &&
      ChangeServiceConfigW(service, SERVICE_NO_CHANGE, start, SERVICE_NO_CHANGE, nullptr, nullptr,
                           nullptr, nullptr, nullptr, nullptr, nullptr) != FALSE;
  if (!changed) {
    std::fprintf(stderr, "service_start: error %lu\n", GetLastError());
  }
  if (service != nullptr) {
    CloseServiceHandle(service);
  }
  if (manager != nullptr) {
    CloseServiceHandle(manager);
  }
  return changed ? 0 : 1;
}
