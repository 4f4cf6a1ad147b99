#pragma once
// Output settings of a writer input: the entries of the platform's settings
// dictionaries, as typed values.

#include <cstdint>
#include <string>
#include <variant>

inline constexpr const char* AVMediaTypeVideo = "vide";
inline constexpr const char* AVMediaTypeAudio = "soun";
inline constexpr const char* AVFileTypeMPEG4 = "public.mpeg-4";
inline constexpr const char* AVVideoCodecTypeH264 = "avc1";
inline constexpr uint32_t kAudioFormatMPEG4AAC = 1633772320;  // 'aac '

struct AVVideoOutputSettings {
  int32_t width = 0;             // AVVideoWidthKey
  int32_t height = 0;            // AVVideoHeightKey
  std::string codec;             // AVVideoCodecKey
  int64_t averageBitRate = 0;    // AVVideoCompressionPropertiesKey / AVVideoAverageBitRateKey
  // AVVideoCompressionPropertiesKey / AVVideoExpectedSourceFrameRateKey: the
  // frame rate the recorder keeps to; 0 when not given.
  int64_t expectedSourceFrameRate = 0;
};

struct AVAudioOutputSettings {
  uint32_t formatID = 0;         // AVFormatIDKey
  int32_t sampleRate = 0;        // AVSampleRateKey
  int32_t numberOfChannels = 0;  // AVNumberOfChannelsKey
};

using AVOutputSettings = std::variant<AVVideoOutputSettings, AVAudioOutputSettings>;
