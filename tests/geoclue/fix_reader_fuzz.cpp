// libFuzzer target: the fix reader on a{sv} messages (and things in their
// place) built from fuzzed types and values, as any peer on the bus could send
// them. The reader must neither crash, nor read out of bounds, nor leak.
#include <systemd/sd-bus.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "acquisition/linux/geoclue/fix_reader.h"
#include "acquisition/linux/geoclue/sd_bus_library.h"
#include "bus_message.h"

namespace {

using orvane::geoclue::Fix;

// Turns the fuzzer's bytes into one message of one or two values, seals it and hands it to the
// reader. All builders take their choices from the same cursor over the input, front to back, so
// the order of the reads decides what each byte means. AppendValue, AppendDictionary and
// AppendVariant call one another, and depth grows only on the way from a variant into its content.
// A negative result from any append travels up unchanged, and the message is then dropped unread.
class Input {
 public:
  // Keeps the pointer, not a copy, so the bytes must outlive the object.
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  // Past the end it yields 0 for ever, so builders need no check of their own.
  std::uint8_t Byte() { return used_ < size_ ? data_[used_++] : 0; }
  template <class T>
  T Value() {
    // Starts at zero because a short input fills only the first bytes: with 3 bytes left, a double
    // gets those 3 and 5 zero bytes.
    T value{};
    // The subtraction cannot wrap, since used_ never passes size_.
    const std::size_t n = std::min(sizeof value, size_ - used_);
    std::memcpy(&value, data_ + used_, n);
    used_ += n;
    return value;
  }
  std::string Text() {
    std::string text;
    // At most 11 characters, from 'A' (65) to 'z' (65 + 57 = 122). None is a null byte, so c_str()
    // passes the whole text on.
    for (std::size_t n = Byte() % 12; n > 0; --n) {
      text.push_back(static_cast<char>('A' + Byte() % 58));  // printable ASCII only
    }
    return text;
  }
  [[nodiscard]] bool Empty() const { return used_ >= size_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t used_ = 0;
};

constexpr const char* kKeys[] = {"Latitude",  "Longitude", "Accuracy", "Altitude",
                                 "Timestamp", "Speed",     "Heading",  "Description"};

// Declared ahead because a variant's content can be a whole value again.
int AppendValue(sd_bus_message* m, Input& in, int depth);

// A variant of a fuzzed type.
int AppendVariant(sd_bus_message* m, Input& in, int depth) {
  static constexpr const char* kSignatures[] = {"d",    "u",    "i",     "t", "b",  "s",
                                                "(tt)", "(td)", "a{sv}", "v", "as", "(t)"};
  const char* signature = kSignatures[in.Byte() % std::size(kSignatures)];
  // Ends the nesting: from depth 4 on, arrays and variants become a plain double. Structs may
  // stay, as sd-bus refuses to open a dictionary where a struct is announced.
  if (depth > 3 && (signature[0] == 'a' || signature[0] == 'v')) {
    signature = "d";
  }
  int r = sd_bus_message_open_container(m, SD_BUS_TYPE_VARIANT, signature);
  if (r < 0) {
    return r;
  }
  if (std::strcmp(signature, "a{sv}") == 0 || std::strcmp(signature, "v") == 0 ||
      std::strcmp(signature, "as") == 0 || signature[0] == '(') {
    r = AppendValue(m, in, depth + 1);  // picks its own shape; may not match: then it fails
  } else {
    switch (signature[0]) {
      case 'd':
        // Any bit pattern can come out, so NaN and the infinities reach the reader too.
        r = sd_bus_message_append(m, "d", in.Value<double>());
        break;
      case 'u':
        r = sd_bus_message_append(m, "u", in.Value<std::uint32_t>());
        break;
      case 'i':
        r = sd_bus_message_append(m, "i", in.Value<std::int32_t>());
        break;
      case 't':
        r = sd_bus_message_append(m, "t", in.Value<std::uint64_t>());
        break;
      case 'b':
        r = sd_bus_message_append(m, "b", static_cast<int>(in.Byte() & 1));
        break;
      default:
        r = sd_bus_message_append(m, "s", in.Text().c_str());
        break;
    }
  }
  return r < 0 ? r : sd_bus_message_close_container(m);
}

int AppendDictionary(sd_bus_message* m, Input& in, int depth) {
  int r = sd_bus_message_open_container(m, SD_BUS_TYPE_ARRAY, "{sv}");
  // Up to 15 entries, fewer when the input runs out; keys may repeat.
  for (int entries = in.Byte() % 16; r >= 0 && entries > 0 && !in.Empty(); --entries) {
    const std::uint8_t pick = in.Byte();
    // Seven of eight byte values pick a known key, so 9 gives kKeys[1], Longitude; 224 and above
    // give free text.
    const std::string key = pick < 224 ? kKeys[pick % std::size(kKeys)] : in.Text();
    (void)((r = sd_bus_message_open_container(m, SD_BUS_TYPE_DICT_ENTRY, "sv")) >= 0 &&
           (r = sd_bus_message_append(m, "s", key.c_str())) >= 0 &&
           (r = AppendVariant(m, in, depth)) >= 0 && (r = sd_bus_message_close_container(m)) >= 0);
  }
  // After a failure the containers stay open, which is fine for a message that will not be sealed.
  return r < 0 ? r : sd_bus_message_close_container(m);
}

// Mostly the dictionary the reader expects; sometimes another value in its place.
int AppendValue(sd_bus_message* m, Input& in, int depth) {
  // Remainders 4 to 7 give the dictionary. Used-up input reads as 0 and gives the struct, which
  // needs no further nesting.
  switch (in.Byte() % 8) {
    case 0:
      return sd_bus_message_append(m, "(tt)", in.Value<std::uint64_t>(), in.Value<std::uint64_t>());
    case 1:
      return sd_bus_message_append(m, "s", in.Text().c_str());
    case 2:
      return sd_bus_message_append(m, "a{sd}", 1, "Latitude", in.Value<double>());
    case 3:
      return sd_bus_message_append(m, "as", 1, in.Text().c_str());
    default:
      return AppendDictionary(m, in, depth);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Set up on the first input and kept for the process, so later inputs pay only for their own
  // message.
  static const bool loaded = orvane::geoclue::LoadSdBus() != nullptr;
  static orvane::geoclue::testing::MessageFactory factory;
  if (!loaded || !factory.ok()) {
    std::abort();  // nothing would be tested
  }
  sd_bus_message* message = factory.New();
  if (message == nullptr) {
    return 0;
  }
  Input in(data, size);
  bool built = true;
  for (int values = 1 + in.Byte() % 2; values > 0 && built; --values) {
    built = AppendValue(message, in, 0) >= 0;
  }
  // The reader's verdict is ignored: refusing a message is as good an outcome as reading it.
  if (built && factory.Seal(message)) {
    Fix fix;
    (void)orvane::geoclue::ReadFix(message, fix);
  }
  // Reached whether or not the message was built, or each failed build would show as a leak.
  sd_bus_message_unref(message);
  return 0;
}
