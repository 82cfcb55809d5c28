// The fix reader on messages built as GeoClue's Location properties and the
// portal's LocationUpdated carry them, and as a peer might send them instead.
#include "acquisition/linux/geoclue/fix_reader.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <functional>
#include <memory>

#include "acquisition/linux/geoclue/sd_bus_library.h"
#include "bus_message.h"

namespace orvane::geoclue {
namespace {

// Checks which messages the reader accepts and what it leaves in the Fix. Each test hands a fill
// function to Read, which creates the message, fills it, seals it, reads it and releases it
// through this deleter. Fill functions return a negative number when sd-bus refuses an append, so
// a message that could not be built is told apart from one the reader refused. Tests preset some
// fields of the Fix to see that the reader leaves them alone.
struct MessageUnref {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

// Typed as 64 bits because sd-bus takes a "t" from variable arguments, where a plain int would be
// read at the wrong width.
constexpr std::uint64_t kSeconds = 1'704'067'200;
// Not zero, so a reader that dropped the second half of the pair would be noticed.
constexpr std::uint64_t kMicros = 250'000;

// Appends one entry of an a{sv} whose variant is a single basic or struct value.
template <class... Values>
int Entry(sd_bus_message* m, const char* key, const char* type, Values... values) {
  // The chain stops at the first failing step, and r then holds that step's error. The values go
  // through variable arguments unchecked, so their C++ types must match the type string: 1.0 for
  // "d", not 1.
  int r = 0;
  (void)((r = sd_bus_message_open_container(m, SD_BUS_TYPE_DICT_ENTRY, "sv")) >= 0 &&
         (r = sd_bus_message_append(m, "s", key)) >= 0 &&
         (r = sd_bus_message_append(m, "v", type, values...)) >= 0 &&
         (r = sd_bus_message_close_container(m)) >= 0);
  return r;
}

int Open(sd_bus_message* m) { return sd_bus_message_open_container(m, SD_BUS_TYPE_ARRAY, "{sv}"); }
int Close(sd_bus_message* m) { return sd_bus_message_close_container(m); }

// The portal's shape: GeoClue's values passed through, unknowns as GeoClue marks them.
int FullFix(sd_bus_message* m) {
  // Speed, Heading and Description are there to be skipped; the test has no expectation for them.
  int r = 0;
  (void)((r = Open(m)) >= 0 && (r = Entry(m, "Latitude", "d", 51.5)) >= 0 &&
         (r = Entry(m, "Longitude", "d", -0.125)) >= 0 &&
         (r = Entry(m, "Accuracy", "d", 3.0)) >= 0 &&
         (r = Entry(m, "Altitude", "d", -DBL_MAX)) >= 0 &&
         (r = Entry(m, "Speed", "d", -1.0)) >= 0 && (r = Entry(m, "Heading", "d", -1.0)) >= 0 &&
         (r = Entry(m, "Description", "s", "")) >= 0 &&
         (r = Entry(m, "Timestamp", "(tt)", kSeconds, kMicros)) >= 0 && (r = Close(m)) >= 0);
  return r;
}

class FixReaderTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so Read can count on a working factory.
  void SetUp() override {
    ASSERT_NE(LoadSdBus(), nullptr);
    ASSERT_TRUE(factory_.ok());
  }

  // Builds a message with `fill`, reads it; false when the reader refuses it.
  bool Read(const std::function<int(sd_bus_message*)>& fill, Fix& fix) {
    // Owned from the start, so every return below releases it.
    Message message(factory_.New());
    EXPECT_NE(message, nullptr);
    // Checked by hand because the ASSERT macros return without a value and cannot be used in a
    // function that returns bool.
    if (message == nullptr) {
      return false;
    }
    // A failed build marks the test as failed even if the reader then returns what the case
    // expects.
    EXPECT_GE(fill(message.get()), 0) << "the test could not build its message";
    EXPECT_TRUE(factory_.Seal(message.get()));
    // Sealing comes first, as sd-bus reads only sealed messages.
    return ReadFix(message.get(), fix);
  }

 private:
  // Each test gets its own fixture, and so its own connection.
  testing::MessageFactory factory_;
};

TEST_F(FixReaderTest, ReadsEveryFieldItKnowsAndSkipsTheRest) {
  Fix fix;
  const auto arrival = ArrivalClock::now();
  // Set before the read and compared after it: the arrival time is the caller's, and the reader
  // must not touch it.
  fix.arrival = arrival;
  ASSERT_TRUE(Read(FullFix, fix));
  EXPECT_EQ(fix.latitude, 51.5);
  EXPECT_EQ(fix.longitude, -0.125);
  EXPECT_EQ(fix.accuracy, 3.0);
  // The mark for an unknown altitude comes through as it is; the reader does not translate it.
  EXPECT_EQ(fix.altitude, -DBL_MAX);
  EXPECT_EQ(fix.timestamp, ToUniversalTime(kSeconds, kMicros));
  EXPECT_EQ(fix.arrival, arrival);
}

TEST_F(FixReaderTest, ShapesThatAreNoFix) {
  struct Case {
    const char* what;
    std::function<int(sd_bus_message*)> fill;
    // What Read should return for this message.
    bool read;
  };
  const Case cases[] = {
      {"no entries", [](sd_bus_message* m) { return Open(m) < 0 ? -1 : Close(m); }, false},
      {"no Longitude",
       [](sd_bus_message* m) {
         return Open(m) < 0 || Entry(m, "Latitude", "d", 1.0) < 0 ? -1 : Close(m);
       },
       false},
      {"Latitude as a string",
       [](sd_bus_message* m) {
         // Text that looks like a number is not parsed: the type decides.
         return Open(m) < 0 || Entry(m, "Latitude", "s", "51.5") < 0 ||
                        Entry(m, "Longitude", "d", 1.0) < 0
                    ? -1
                    : Close(m);
       },
       false},
      {"Longitude as an integer",
       [](sd_bus_message* m) {
         // The integer 1 is not converted to 1.0, although no precision would be lost.
         return Open(m) < 0 || Entry(m, "Latitude", "d", 1.0) < 0 ||
                        Entry(m, "Longitude", "i", 1) < 0
                    ? -1
                    : Close(m);
       },
       false},
      {"a string where the dictionary belongs",
       [](sd_bus_message* m) { return sd_bus_message_append(m, "s", "Latitude"); }, false},
      {"another dictionary type",
       [](sd_bus_message* m) {
         // The right keys with plain doubles instead of variants: matching names do not make up
         // for another signature.
         return sd_bus_message_append(m, "a{sd}", 2, "Latitude", 1.0, "Longitude", 2.0);
       },
       false},
      {"nothing at all", [](sd_bus_message* /*m*/) { return 0; }, false},
      {"only both coordinates",
       [](sd_bus_message* m) {
         // Longitude comes first to show that the order is free, and that the two coordinates
         // alone are enough.
         return Open(m) < 0 || Entry(m, "Longitude", "d", 2.0) < 0 ||
                        Entry(m, "Latitude", "d", 1.0) < 0
                    ? -1
                    : Close(m);
       },
       true},
  };
  for (const Case& c : cases) {
    // A new Fix for each case, so nothing read earlier can carry over.
    Fix fix;
    EXPECT_EQ(Read(c.fill, fix), c.read) << c.what;
  }
}

TEST_F(FixReaderTest, OptionalFieldsOfAnotherTypeAreLeftOut) {
  Fix fix;
  // Neither 7 nor 8 appears in the message, so finding them afterwards means the fields were not
  // written.
  fix.accuracy = 7;
  fix.altitude = 8;
  // Taken before the read, as the lower bound for a timestamp that the reader has to supply
  // itself.
  const auto before = UniversalNow();
  ASSERT_TRUE(Read(
      [](sd_bus_message* m) {
        // Both coordinates are valid, so the read must succeed despite the mistyped entries.
        // Nested holds a Latitude of 9.0 one level down.
        return Open(m) < 0 || Entry(m, "Latitude", "d", 1.0) < 0 ||
                       Entry(m, "Longitude", "d", 2.0) < 0 || Entry(m, "Accuracy", "u", 3U) < 0 ||
                       Entry(m, "Altitude", "s", "high") < 0 ||
                       Entry(m, "Timestamp", "t", kSeconds) < 0 ||
                       sd_bus_message_append(m, "{sv}", "Nested", "a{sv}", 1, "Latitude", "d",
                                             9.0) < 0
                   ? -1
                   : Close(m);
      },
      fix));
  // Would be 9.0 if the reader took keys from the nested dictionary as its own.
  EXPECT_EQ(fix.latitude, 1.0);
  EXPECT_EQ(fix.longitude, 2.0);
  EXPECT_EQ(fix.accuracy, 7);
  EXPECT_EQ(fix.altitude, 8);
  // A Timestamp of the wrong type counts as none: the time it was read.
  EXPECT_GE(fix.timestamp, before);
  // With the bound above, this pins the time to the span of the read without needing an exact
  // value.
  EXPECT_LE(fix.timestamp, UniversalNow());
}

}  // namespace
}  // namespace orvane::geoclue
