// The Windows lock's security descriptor, checked byte for byte. The queue's
// mutex must carry an access list that admits authenticated users only: a
// descriptor without one (a null DACL) would let any process take the lock
// and stall every producer and consumer of the queue. Nothing else shows the
// difference, since the lock works either way, so the bytes are the test.
//
// The descriptor is the absolute SECURITY_DESCRIPTOR the backend builds in
// LockSecurity; the block it returns is the access list. Both layouts are
// fixed by the Windows ABI. The POSIX backend has no descriptor to check.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "platform/platform.h"

#ifdef _WIN32

namespace quorvel {
namespace {

using platform::LockSecurity;

std::uint32_t U32(const unsigned char* bytes) {
  return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}
std::uint16_t U16(const unsigned char* bytes) {
  return static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
}

class LockSecurityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    block_ = platform::Default().BuildRestrictedSD(&security_);
    ASSERT_NE(block_, nullptr);
  }
  void TearDown() override { platform::Default().FreeRestrictedSD(block_); }

  LockSecurity security_{};
  void* block_ = nullptr;
};

TEST_F(LockSecurityTest, DescriptorCarriesThePresentAccessList) {
  const unsigned char* descriptor = security_.bytes;
  EXPECT_EQ(descriptor[0], 1) << "descriptor revision";
  const std::uint16_t control = U16(descriptor + 2);
  EXPECT_NE(control & 0x0004, 0) << "the access list must be present (SE_DACL_PRESENT)";
  EXPECT_EQ(control & 0x0008, 0) << "the access list must not be defaulted";
  EXPECT_EQ(control & 0x8000, 0) << "an absolute descriptor, not a self-relative one";
  // Revision, Sbz1 and Control, padded to a pointer, then the owner, group,
  // system list and access list pointers.
  const std::size_t dacl_at = (sizeof(void*) == 8 ? 8 : 4) + 3 * sizeof(void*);
  void* dacl = nullptr;
  std::memcpy(&dacl, descriptor + dacl_at, sizeof dacl);
  EXPECT_EQ(dacl, block_) << "the access list must be the returned block, not null";
}

TEST_F(LockSecurityTest, AccessListAllowsAuthenticatedUsersEverything) {
  const auto* acl = static_cast<const unsigned char*>(block_);
  // The list header: revision 2, its size, one entry.
  EXPECT_EQ(acl[0], 2) << "ACL_REVISION";
  const std::uint16_t acl_size = U16(acl + 2);
  EXPECT_EQ(U16(acl + 4), 1) << "entry count";

  // One access-allowed entry granting GENERIC_ALL to S-1-5-11.
  const unsigned char* ace = acl + 8;
  EXPECT_EQ(ace[0], 0) << "ACCESS_ALLOWED_ACE_TYPE";
  EXPECT_EQ(ace[1], 0) << "no inheritance flags";
  const std::uint16_t ace_size = U16(ace + 2);
  EXPECT_EQ(U32(ace + 4), 0x10000000u) << "GENERIC_ALL";
  const unsigned char* sid = ace + 8;
  const unsigned char expected_sid[] = {1, 1, 0, 0, 0, 0, 0, 5, 11, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(sid, expected_sid, sizeof expected_sid))
      << "the Authenticated Users SID";
  EXPECT_EQ(static_cast<std::size_t>(ace_size), 8 + sizeof expected_sid);
  // The list was sized for exactly this entry.
  EXPECT_EQ(acl_size, 8 + ace_size);
}

}  // namespace
}  // namespace quorvel

#endif  // _WIN32
