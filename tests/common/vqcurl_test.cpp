// The HTTP library's process-wide set-up and its tie to the TLS layer's end.
#include <gtest/gtest.h>

#include "common/vqcurl.h"
#include "common/vqssl.h"

namespace {

TEST(VQCurl, TearDownEndsTheTlsLayerEvenWithoutSetUp) {
  ASSERT_FALSE(VQCurl::IsReady());
  ASSERT_TRUE(VQSsl::Initialize("/nonexistent-root-certs", "/nonexistent-user-certs"));
  VQCurl::UnInitialize();
  EXPECT_FALSE(VQSsl::IsInitialized());

  ASSERT_TRUE(VQSsl::Initialize("/nonexistent-root-certs", "/nonexistent-user-certs"));
  EXPECT_TRUE(VQCurl::Initialize());
  EXPECT_TRUE(VQCurl::IsReady());
  VQCurl::UnInitialize();
  EXPECT_FALSE(VQCurl::IsReady());
  EXPECT_FALSE(VQSsl::IsInitialized());
}

}  // namespace
