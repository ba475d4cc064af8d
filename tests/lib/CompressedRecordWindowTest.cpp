#include "../engine/address_space_limit.h"
#include "TestUtils.h"

#include "hebase/Encoder.h"
#include "hebase/HeContextLoaders.h"
#include "hebase/PTile.h"
#include "hebase/seal/SealCkksContext.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace vostrine {
namespace {

using engine_test::address_space_limit_works;
using engine_test::mebibytes;
using engine_test::stays_within_address_space;
using vostrine::testing::bytesOf;
using vostrine::testing::messageOf;
using vostrine::testing::savedBytes;

// The record with its engine object's zstd frame asking for a 2^27-byte window. The engine object
// starts with its own header: magic, header size, version 1.0 and zstd compression; its frame follows
// that header and the declared raw size.
std::string withLargeZstdWindow(std::string record)
{
  const size_t engineHeader = record.find(std::string("\x56\x45\x10\x01\x00\x02", 6));
  EXPECT_NE(engineHeader, std::string::npos);
  const size_t frame = engineHeader + 16 + 8;
  EXPECT_EQ(record.substr(frame, 4), std::string("\x28\xb5\x2f\xfd", 4));
  record[frame + 4] = '\x00';
  record[frame + 5] = '\x88';
  return record;
}

class CompressedRecordWindowTest : public ::testing::Test
{
protected:
  void SetUp() override { he.init(HeConfigRequirement::insecure(64, 2, 30, 10)); }

  // Checks that load refuses with the engine's message and, where the address space can be limited,
  // that it stays well under the window the record asks for.
  static void expectRefusedWithinMemory(const std::function<std::string()>& load)
  {
    EXPECT_EQ(load(), "compressed data is invalid");
    if (address_space_limit_works) {
      EXPECT_TRUE(stays_within_address_space([&] { load(); }, 32 * mebibytes));
    }
  }

  SealCkksContext he;
};

TEST_F(CompressedRecordWindowTest, PlaintextTileIsRefused)
{
  PTile tile(he);
  Encoder(he).encode(tile, std::vector<double>{1.5, -2.25, 3.0});
  const std::string saved = savedBytes(tile);
  const std::string record = withLargeZstdWindow(saved);
  expectRefusedWithinMemory([&] {
    PTile receiver(tile);
    std::istringstream in(record);
    const std::string message = messageOf<std::logic_error>([&] { receiver.load(in); });
    return savedBytes(receiver) == saved ? message : message + ", and the receiver changed";
  });
  PTile receiver(he);
  std::istringstream intact(saved);
  receiver.load(intact);
  EXPECT_EQ(savedBytes(receiver), saved);
}

TEST_F(CompressedRecordWindowTest, FullSecretKeyIsRefused)
{
  std::istringstream contextIn(bytesOf([&](std::ostream& out) { he.save(out); }));
  const std::shared_ptr<HeContext> receiver = loadHeContext(contextIn);
  const std::string saved = bytesOf([&](std::ostream& out) { he.saveSecretKey(out, false); });
  const std::string record = withLargeZstdWindow(saved);
  expectRefusedWithinMemory([&] {
    std::istringstream in(record);
    const std::string message =
      messageOf<std::logic_error>([&] { receiver->loadSecretKey(in, false); });
    return receiver->hasSecretKey() ? message + ", and the receiver has a secret key" : message;
  });
  std::istringstream intact(saved);
  receiver->loadSecretKey(intact, false);
  EXPECT_TRUE(receiver->hasSecretKey());
}

} // namespace
} // namespace vostrine
