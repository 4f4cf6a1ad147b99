// A live stream's address: what of it may be shown (the key never), and
// where --stream-key-file's key goes.

#include <gtest/gtest.h>

#include "platform/media/StreamAddress.h"

namespace {

struct Masking {
  const char* address;
  const char* shown;
  bool hasKey;
};

TEST(StreamAddressTest, ShowsEveryAddressWithItsSecretsMasked) {
  const Masking cases[] = {
      {"rtmp://127.0.0.1/live/s3cr3tKey", "rtmp://127.0.0.1/live/****", true},
      {"rtmp://127.0.0.1:1935/live/sub/s3cr3tKey", "rtmp://127.0.0.1:1935/live/****", true},
      {"rtmp://127.0.0.1/live", "rtmp://127.0.0.1/live", false},
      {"rtmp://127.0.0.1/live/", "rtmp://127.0.0.1/live/", false},
      {"rtmps://me:pa55@live.example.org/app/s3cr3tKey?token=s3cr3t", "rtmps://****@live.example.org/app/****?token=****",
       true},
      {"srt://127.0.0.1:9000?mode=caller&passphrase=s3cr3tpass&latency=200",
       "srt://127.0.0.1:9000?mode=caller&passphrase=****&latency=200", true},
      {"srt://127.0.0.1:9000?streamid=#!::r=live/s3cr3t,m=publish", "srt://127.0.0.1:9000?streamid=****", true},
      {"srt://127.0.0.1:9000?latency=200", "srt://127.0.0.1:9000?latency=200", false},
      {"srt://127.0.0.1:9000/s3cr3t?pbkeylen=16&s3cr3t", "srt://127.0.0.1:9000/****?pbkeylen=16&****", false},
      {"rtmp://127.0.0.1/live/key s3cr3t=1", "rtmp://127.0.0.1/live/**** ****", true},
      {"s3cr3t", "****", false},
  };
  for (const Masking& c : cases) {
    SCOPED_TRACE(c.address);
    const std::string shown = maskedStreamAddress(c.address);
    EXPECT_EQ(shown, c.shown);
    EXPECT_EQ(shown.find("s3cr3t"), std::string::npos);
    EXPECT_EQ(shown.find("pa55"), std::string::npos);
    EXPECT_EQ(hasStreamKey(c.address), c.hasKey);
  }
}

TEST(StreamAddressTest, TellsTheProtocols) {
  EXPECT_EQ(streamProtocolOf("rtmp://h/a"), StreamProtocol::Rtmp);
  EXPECT_EQ(streamProtocolOf("rtmps://h/a"), StreamProtocol::Rtmp);
  EXPECT_EQ(streamProtocolOf("srt://h:1"), StreamProtocol::Srt);
  EXPECT_EQ(streamProtocolOf("http://h/a"), std::nullopt);
  EXPECT_EQ(streamProtocolOf("/tmp/file.flv"), std::nullopt);
}

TEST(StreamAddressTest, PutsAKeyWhereItsProtocolTakesOne) {
  const std::pair<const char*, const char*> cases[] = {
      {"rtmp://127.0.0.1/live", "rtmp://127.0.0.1/live/K3y"},
      {"rtmp://127.0.0.1/live/", "rtmp://127.0.0.1/live/K3y"},
      {"rtmp://127.0.0.1/live?vhost=a", "rtmp://127.0.0.1/live/K3y?vhost=a"},
      {"srt://127.0.0.1:9000", "srt://127.0.0.1:9000?passphrase=K3y"},
      {"srt://127.0.0.1:9000?latency=200", "srt://127.0.0.1:9000?latency=200&passphrase=K3y"},
  };
  for (const auto& [address, keyed] : cases) {
    EXPECT_EQ(withStreamKey(address, "K3y"), keyed);
    EXPECT_TRUE(hasStreamKey(keyed)) << keyed;
    EXPECT_EQ(maskedStreamAddress(keyed).find("K3y"), std::string::npos) << keyed;
  }
}

}  // namespace
