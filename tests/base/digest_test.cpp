/*
 * Checks that sha256Hex on bytes matches known test vectors, and that sha256FileHex agrees with it
 * for a large file and reports a missing file as not-exist.
 */
#include <gtest/gtest.h>

#include "base/digest.h"
#include "base/files.h"

namespace {

TEST(Digest, Sha256OfBytesAndFiles) {
  // FIPS 180-2 test vectors.
  EXPECT_EQ(base::sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(base::sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  base::TempDir dir;
  // 200000 bytes spans more than one read chunk, so the file digest must carry its state across
  // reads to match the in-memory one.
  std::string big(200000, 'a');  // larger than one read chunk
  ASSERT_TRUE(base::writeFileAtomic(dir.file("f"), big, base::kPublicFile));
  auto d = base::sha256FileHex(dir.file("f"));
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(*d, base::sha256Hex(big));

  auto missing = base::sha256FileHex(dir.file("missing"));
  ASSERT_FALSE(missing);
  // The error from a missing file must stay recognisable to isNotExist, not just carry a message.
  EXPECT_TRUE(base::isNotExist(missing.error()));
}

}  // namespace
