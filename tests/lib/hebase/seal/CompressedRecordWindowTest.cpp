#include "../../../engine/address_space_limit.h"
#include "../../../engine/crafted_zstd_records.h"
#include "TestUtils.h"

#include "hebase/Encoder.h"
#include "hebase/HeContextLoaders.h"
#include "hebase/PTile.h"
#include "hebase/seal/SealCkksContext.h"

#include <gtest/gtest.h>

#include <cstring>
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
// starts with SEAL's header: magic, header size, version 3.6 and zstd compression; its frame follows
// that header.
std::string withLargeZstdWindow(std::string record)
{
  const size_t engineHeader = record.find(std::string("\x5e\xa1\x10\x03\x06\x02", 6));
  EXPECT_NE(engineHeader, std::string::npos);
  const size_t frame = engineHeader + 16;
  EXPECT_EQ(record.substr(frame, 4), std::string("\x28\xb5\x2f\xfd", 4));
  record[frame + 4] = '\x00';
  record[frame + 5] = '\x88';
  return record;
}

// Where the engine records of a SEAL CKKS context record start: the encryption parameters, then,
// after the default scale and the security level, the public key, the relinearization keys and the
// Galois keys. They are saved uncompressed; the records nested in them are skipped with them.
std::vector<size_t> engineRecordOffsets(const std::string& record)
{
  const std::string header("\x5e\xa1\x10\x03\x06\x00", 6);
  std::vector<size_t> offsets;
  size_t offset = record.find(header);
  while (offsets.size() < 4 && offset + 16 <= record.size() &&
         record.compare(offset, 6, header) == 0) {
    offsets.push_back(offset);
    uint64_t size = 0;
    std::memcpy(&size, record.data() + offset + 8, 8);
    offset += size + (offsets.size() == 1 ? 8 + 4 : 0);
  }
  EXPECT_EQ(offsets.size(), 4u);
  return offsets;
}

class CompressedRecordWindowTest : public ::testing::Test
{
protected:
  void SetUp() override { he.init(HeConfigRequirement::insecure(64, 2, 30, 10)); }

  // Checks that load refuses with the engine's message and, where the address space can be limited,
  // that it stays well under what the record asks for.
  static void expectRefusedWithinMemory(const std::function<std::string()>& load,
                                        const std::string& refusal = "compressed data is invalid",
                                        size_t addressSpace = 32 * mebibytes)
  {
    EXPECT_EQ(load(), refusal);
    if (address_space_limit_works) {
      EXPECT_TRUE(stays_within_address_space([&] { load(); }, addressSpace));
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

// A context record whose key-switching keys inflate to 2^28 bytes from a few, at real sizes.
TEST_F(CompressedRecordWindowTest, KeySwitchingKeysOfAContextAreRefused)
{
  struct Keys
  {
    const char* name;
    size_t record; // among the engine records
  };
  const std::vector<Keys> keys = {{"relinearization keys", 2}, {"Galois keys", 3}};
  struct Crafted
  {
    const char* name;
    std::string bytes;
    size_t addressSpace;
    std::vector<std::string> refusals; // per keys, in the order above
  };
  const std::vector<Crafted> crafted = {
    {"26 bytes asking for a 2^28-byte window",
     engine_test::window_bomb_record(),
     32 * mebibytes,
     {"compressed data is invalid", "compressed data is invalid"}},
    {"8 KiB of blocks holding 2^28 zero bytes",
     engine_test::zero_blocks_record(),
     64 * mebibytes,
     {"key switching keys are not valid for encryption parameters",
      "key switching keys are not valid for encryption parameters"}},
  };
  for (int degree : {4096, 8192, 16384}) {
    HeConfigRequirement req = HeConfigRequirement::insecure(degree / 2, 1, 40, 10);
    req.publicFunctions.rotate = CUSTOM_ROTATIONS;
    req.publicFunctions.rotationSteps = {1};
    req.publicFunctions.conjugate = FALSE;
    SealCkksContext context;
    context.init(req);
    const std::string saved = savedBytes(context);
    std::istringstream intact(saved);
    ASSERT_NO_THROW(loadHeContext(intact));
    const std::vector<size_t> offsets = engineRecordOffsets(saved);
    ASSERT_EQ(offsets.size(), 4u);
    for (size_t k = 0; k < keys.size(); ++k) {
      const size_t begin = offsets[keys[k].record];
      uint64_t size = 0;
      std::memcpy(&size, saved.data() + begin + 8, 8);
      for (const Crafted& c : crafted) {
        SCOPED_TRACE(::testing::Message() << degree << ", " << keys[k].name << ", " << c.name);
        const std::string record = saved.substr(0, begin) + c.bytes + saved.substr(begin + size);
        expectRefusedWithinMemory(
          [&] {
            std::istringstream in(record);
            return messageOf<std::logic_error>([&] { loadHeContext(in); });
          },
          c.refusals[k], c.addressSpace);
      }
    }
  }
}

} // namespace
} // namespace vostrine
