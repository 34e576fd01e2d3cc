// The units of a run (station::Units, which the station's slots and
// `write --record` share): each unit numbered by a real SQLite store, its
// serial number taken from the pool until it is used up, and the record of
// an attempt built with the serial fields and committed.

#include <gtest/gtest.h>

#include <QProcess>
#include <QTemporaryDir>

#include <memory>
#include <optional>
#include <string>

#include "records/RecordStore.h"
#include "serial/Setup.h"
#include "station/FixedImage.h"
#include "station/Serials.h"
#include "station/Units.h"

using vt::station::Units;

TEST(StationUnits, NumberedGivenTheirSerialNumbersAndRecordedUntilThePoolIsUsedUp) {
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  const QString imagePath = tmp.filePath("image.bin");
  ASSERT_EQ(QProcess::execute(VT_SIM_EXE, {"--write-image", imagePath, "--start", "1000", "--end", "4FFF"}), 0);
  vt::station::FixedImage image;
  std::string why, warning;
  ASSERT_TRUE(image.take(imagePath.toStdString(), why)) << why;
  auto store = vt::records::openStore(tmp.filePath("records.db").toStdString());
  vt::serial::Args args;
  args.at = "2000";
  args.first = "1000";
  args.last = "1001";
  std::optional<vt::serial::Setup> setup;
  ASSERT_TRUE(vt::station::checkSerials(args, image, setup, why)) << why;
  std::shared_ptr<vt::serial::UnitSerials> serials;
  ASSERT_TRUE(vt::station::openSerials(setup, image, store.get(), serials, why, warning)) << why;
  ASSERT_TRUE(serials);
  vt::job::RecordContext context{"bench", "ann"};
  Units units(store.get(), serials, context);

  const Units::New first = units.begin(), second = units.begin();
  ASSERT_EQ(first.status, Units::Serial::Taken) << first.error;
  ASSERT_EQ(second.status, Units::Serial::Taken) << second.error;
  EXPECT_EQ(first.unit, 1);
  EXPECT_EQ(first.serial->number.text, "1000");
  EXPECT_FALSE(first.last);
  EXPECT_EQ(units.refusal(first), "");
  EXPECT_EQ(second.unit, 2);
  EXPECT_EQ(second.serial->number.text, "1001");
  EXPECT_TRUE(second.last) << "the pool's last number";
  const Units::New third = units.begin();
  EXPECT_EQ(third.status, Units::Serial::UsedUp);
  EXPECT_EQ(units.refusal(third), serials->usedUpLine());
  EXPECT_EQ(units.begin(third.unit).unit, third.unit) << "a held unit keeps its number";

  vt::job::Attempt a;
  a.result.port = "COM3";
  a.unit = first.unit;
  const Units::Recorded withSerial = units.record(a, image.info(), image.identity(), &*first.serial);
  EXPECT_TRUE(withSerial.committed) << withSerial.error;
  EXPECT_EQ(withSerial.record.unit, 1);
  EXPECT_EQ(withSerial.record.serial, "1000");
  EXPECT_EQ(withSerial.record.serial_pool, serials->poolName());
  EXPECT_EQ(withSerial.record.unit_sha256, first.serial->sha256);
  EXPECT_EQ(withSerial.record.station, "bench");
  a.unit = 0;  // numbered as the record is made (write --record without serial numbers)
  const Units::Recorded numbered = units.record(a, image.info(), image.identity(), nullptr);
  EXPECT_TRUE(numbered.committed) << numbered.error;
  EXPECT_EQ(numbered.record.unit, third.unit + 1);
  EXPECT_FALSE(numbered.record.serial);
  const auto kept = store->query({});
  ASSERT_EQ(kept.size(), 2u);

  // Without a store: counted here, nothing committed, nothing to say.
  Units alone(nullptr, nullptr, context);
  std::string none;
  EXPECT_EQ(alone.next(none), 1);
  EXPECT_EQ(alone.begin().status, Units::Serial::None);
  const Units::Recorded unrecorded = alone.record(a, image.info(), image.identity(), nullptr);
  EXPECT_FALSE(unrecorded.committed);
  EXPECT_EQ(unrecorded.error, "");
  EXPECT_EQ(unrecorded.record.unit, 3);
  EXPECT_EQ(none, "");
}
