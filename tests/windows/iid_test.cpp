// Every IID the adapter declares, checked against the published values, and
// every parameterized one recomputed from its type signature: a wrong IID
// compiles and passes against a test service built from the same header, and
// fails only on a real Windows machine.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "acquisition/windows/winrt_abi.h"
#include "crash_filter.h"

namespace {

namespace abi = orvane::abi;

// --- SHA-1 (FIPS 180-4), enough for short inputs ------------------------------

std::vector<std::uint8_t> Sha1(const std::vector<std::uint8_t>& message) {
  std::uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  std::vector<std::uint8_t> data = message;
  const std::uint64_t bits = static_cast<std::uint64_t>(message.size()) * 8;
  data.push_back(0x80);
  while (data.size() % 64 != 56) {
    data.push_back(0);
  }
  for (int shift = 56; shift >= 0; shift -= 8) {
    data.push_back(static_cast<std::uint8_t>(bits >> shift));
  }
  const auto rotl = [](std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); };
  for (std::size_t block = 0; block < data.size(); block += 64) {
    std::uint32_t w[80];
    for (int i = 0; i < 16; ++i) {
      const std::uint8_t* p = &data[block + 4 * static_cast<std::size_t>(i)];
      w[i] = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
             (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
    }
    for (int i = 16; i < 80; ++i) {
      w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    }
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; ++i) {
      std::uint32_t f = 0;
      std::uint32_t k = 0;
      if (i < 20) {
        f = (b & c) | (~b & d);
        k = 0x5A827999;
      } else if (i < 40) {
        f = b ^ c ^ d;
        k = 0x6ED9EBA1;
      } else if (i < 60) {
        f = (b & c) | (b & d) | (c & d);
        k = 0x8F1BBCDC;
      } else {
        f = b ^ c ^ d;
        k = 0xCA62C1D6;
      }
      const std::uint32_t t = rotl(a, 5) + f + e + k + w[i];
      e = d;
      d = c;
      c = rotl(b, 30);
      b = a;
      a = t;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
  }
  std::vector<std::uint8_t> digest;
  for (const std::uint32_t word : h) {
    for (int shift = 24; shift >= 0; shift -= 8) {
      digest.push_back(static_cast<std::uint8_t>(word >> shift));
    }
  }
  return digest;
}

std::string Hex(const std::vector<std::uint8_t>& bytes) {
  std::string text;
  char pair[3];
  for (const std::uint8_t byte : bytes) {
    std::snprintf(pair, sizeof pair, "%02x", byte);
    text += pair;
  }
  return text;
}

// --- GUIDs --------------------------------------------------------------------

std::string Format(const GUID& guid) {
  char text[37];
  std::snprintf(text, sizeof text, "%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                static_cast<unsigned long>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0],
                guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                guid.Data4[6], guid.Data4[7]);
  return text;
}

// The 16 bytes of a GUID written as text, in the order written (big-endian).
std::vector<std::uint8_t> BytesOf(const std::string& text) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i + 1 < text.size();) {
    if (text[i] == '-') {
      ++i;
      continue;
    }
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return bytes;
}

// The IID of a parameterized interface: SHA-1 over the namespace GUID and the
// UTF-8 signature, cut to 16 bytes, stamped as a version-5 GUID.
std::string ParameterizedIid(const std::string& signature) {
  std::vector<std::uint8_t> message = BytesOf("11f47ad5-7b73-42c0-abae-878b1e16adee");
  message.insert(message.end(), signature.begin(), signature.end());
  std::vector<std::uint8_t> hash = Sha1(message);
  hash.resize(16);
  hash[6] = static_cast<std::uint8_t>((hash[6] & 0x0f) | 0x50);
  hash[8] = static_cast<std::uint8_t>((hash[8] & 0x3f) | 0x80);
  const std::string hex = Hex(hash);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

constexpr const char* kOperation = "{9fc2b0bb-e446-44e2-aa61-9cab8f636af2}";
constexpr const char* kHandler = "{fcdcf02c-e5d8-4478-915a-4d90b74b83a5}";
constexpr const char* kGeoposition =
    "rc(Windows.Devices.Geolocation.Geoposition;{c18d0454-7d41-4ff7-a957-9dffb4ef7f5b})";
constexpr const char* kAccessStatus =
    "enum(Windows.Devices.Geolocation.GeolocationAccessStatus;i4)";

std::string Pinterface(const char* generic, const char* argument) {
  return std::string("pinterface(") + generic + ";" + argument + ")";
}

int checks = 0;
int failures = 0;

void Expect(const char* what, const std::string& actual, const std::string& expected) {
  ++checks;
  if (actual != expected) {
    std::printf("FAIL %s: %s, expected %s\n", what, actual.c_str(), expected.c_str());
    ++failures;
  } else {
    std::printf("ok   %s\n", what);
  }
}

}  // namespace

int main() {
  orvane::test::InstallCrashFilter();
  // The hash itself, against the standard's test vectors.
  Expect("SHA-1 of \"abc\"", Hex(Sha1({'a', 'b', 'c'})),
         "a9993e364706816aba3e25717850c26c9cd0d89d");
  const std::string twoBlocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  Expect("SHA-1 across two blocks", Hex(Sha1({twoBlocks.begin(), twoBlocks.end()})),
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  // The derivation, against a value published for IReference<double>.
  Expect("derivation: IReference<double>",
         ParameterizedIid("pinterface({61c17706-2d65-11e0-9ae8-d48564015472};f8)"),
         "2f2d6c29-5473-5f3e-92e7-96572bb990e2");

  const struct {
    const char* name;
    const GUID& declared;
    std::string signature;
    const char* published;
  } parameterized[] = {
      {"IAsyncOperation<Geoposition>", abi::IGeopositionOperation::kIid,
       Pinterface(kOperation, kGeoposition), "ee73ecf0-099d-57e5-8407-5b32e5af1cc4"},
      {"IAsyncOperationCompletedHandler<Geoposition>", abi::IGeopositionCompletedHandler::kIid,
       Pinterface(kHandler, kGeoposition), "7668a704-244e-5e12-8dcb-92a3299eba26"},
      {"IAsyncOperation<GeolocationAccessStatus>", abi::IAccessStatusOperation::kIid,
       Pinterface(kOperation, kAccessStatus), "de2b24d0-b726-57b1-a7c5-e5a13932b7de"},
      {"IAsyncOperationCompletedHandler<GeolocationAccessStatus>",
       abi::IAccessStatusCompletedHandler::kIid, Pinterface(kHandler, kAccessStatus),
       "f3524c93-e5c7-5b88-bedb-d3e637cff271"},
  };
  for (const auto& each : parameterized) {
    const std::string derived = ParameterizedIid(each.signature);
    Expect((std::string(each.name) + " derived").c_str(), Format(each.declared), derived);
    Expect((std::string(each.name) + " published").c_str(), derived, each.published);
  }

  const struct {
    const char* name;
    const GUID& declared;
    const char* published;
  } plain[] = {
      {"IUnknown", abi::kIidIUnknown, "00000000-0000-0000-c000-000000000046"},
      {"IInspectable", abi::IInspectable::kIid, "af86e2e0-b12d-4c6a-9c5a-d7aa65101e90"},
      {"IAgileObject", abi::kIidIAgileObject, "94ea2b94-e9cc-49e0-c0ff-ee64ca8f5b90"},
      {"IMarshal", abi::kIidIMarshal, "00000003-0000-0000-c000-000000000046"},
      {"IActivationFactory", abi::IActivationFactory::kIid, "00000035-0000-0000-c000-000000000046"},
      {"IAsyncInfo", abi::IAsyncInfo::kIid, "00000036-0000-0000-c000-000000000046"},
      {"IContextCallback", abi::IContextCallback::kIid, "000001da-0000-0000-c000-000000000046"},
      {"ICallbackWithNoReentrancyToApplicationSTA",
       abi::kIidICallbackWithNoReentrancyToApplicationSta, "0a299774-3e4e-fc42-1d9d-72cee105ca57"},
      {"IGeolocator", abi::IGeolocator::kIid, "a9c3bf62-4524-4989-8aa9-de019d2e551f"},
      {"IGeolocatorStatics", abi::IGeolocatorStatics::kIid, "9a8e7571-2df5-4591-9f87-eb5fd894e9b7"},
      {"IGeoposition", abi::IGeoposition::kIid, "c18d0454-7d41-4ff7-a957-9dffb4ef7f5b"},
      {"IGeocoordinate", abi::IGeocoordinate::kIid, "ee21a3aa-976a-4c70-803d-083ea55bcbc4"},
      {"IGeocoordinateWithPoint", abi::IGeocoordinateWithPoint::kIid,
       "feea0525-d22c-4d46-b527-0b96066fc7db"},
      {"IGeopoint", abi::IGeopoint::kIid, "6bfa00eb-e56e-49bb-9caf-cbaa78a8bcef"},
  };
  for (const auto& each : plain) {
    Expect(each.name, Format(each.declared), each.published);
  }
  return orvane::test::Summarize(checks, failures);
}
