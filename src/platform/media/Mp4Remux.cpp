/*
 * Copies the packets of one MP4 into a new one through libavformat, without decoding them.
 * copyPackets opens the source, creates one output stream per input stream at the same index,
 * moves the packets across and writes the trailer. remuxToRegularMp4 wraps it and removes the
 * destination after an error.
 */
#include "platform/media/Mp4Remux.h"

#include <unistd.h>

#include <vector>

#include "platform/media/FFmpegSupport.h"

namespace {

NSErrorRef copyPackets(const std::string& source, const std::string& destination,
                       const std::vector<int64_t>& primingSamples) {
  AVFormatContext* rawInput = nullptr;
  int rc = avformat_open_input(&rawInput, source.c_str(), nullptr, nullptr);
  if (rc < 0) return avError("Cannot read the recording '" + source + "'", rc);
  InputContextPtr input(rawInput);
  rc = avformat_find_stream_info(input.get(), nullptr);
  if (rc < 0) return avError("Cannot read the tracks of '" + source + "'", rc);

  AVFormatContext* rawOutput = nullptr;
  rc = avformat_alloc_output_context2(&rawOutput, nullptr, "mp4", destination.c_str());
  if (rc < 0) return avError("Cannot prepare '" + destination + "'", rc);
  OutputContextPtr output(rawOutput);
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    AVStream* out = avformat_new_stream(output.get(), nullptr);
    if (!out) return avError("Cannot add a track to '" + destination + "'", AVERROR(ENOMEM));
    rc = avcodec_parameters_copy(out->codecpar, input->streams[i]->codecpar);
    if (rc < 0) return avError("Cannot copy a track", rc);
    // Zero lets the MP4 muxer choose its own tag; one carried over from the source may be refused
    // when the header is written.
    out->codecpar->codec_tag = 0;
    // Only a request: avformat_write_header may choose another time base, which is why each packet
    // is rescaled below.
    out->time_base = input->streams[i]->time_base;
  }
  rc = avio_open(&output->pb, destination.c_str(), AVIO_FLAG_WRITE);
  if (rc < 0) return avError("Cannot create '" + destination + "'", rc);
  rc = avformat_write_header(output.get(), nullptr);
  if (rc < 0) return avError("Cannot write '" + destination + "'", rc);

  PacketPtr packet(av_packet_alloc());
  while ((rc = av_read_frame(input.get(), packet.get())) >= 0) {
    AVStream* in = input->streams[packet->stream_index];
    AVStream* out = output->streams[packet->stream_index];
    size_t index = static_cast<size_t>(packet->stream_index);
    if (index < primingSamples.size() && primingSamples[index] > 0 && in->codecpar->sample_rate > 0) {
      // Samples become ticks of the input stream: 1024 samples at 48000 Hz are 1024 ticks of
      // 1/48000 s, but 21 ticks of 1/1000 s.
      int64_t shift = av_rescale_q(primingSamples[index], {1, in->codecpar->sample_rate}, in->time_base);
      packet->pts -= shift;
      packet->dts -= shift;
    }
    av_packet_rescale_ts(packet.get(), in->time_base, out->time_base);
    // The byte position belonged to the source file; -1 marks it as unknown in the new one.
    packet->pos = -1;
    rc = av_interleaved_write_frame(output.get(), packet.get());
    av_packet_unref(packet.get());
    if (rc < 0) return avError("Cannot write '" + destination + "'", rc);
  }
  // The loop ends on any negative code, and only end of file means that everything was read.
  if (rc != AVERROR_EOF) return avError("Cannot read the recording '" + source + "'", rc);
  rc = av_write_trailer(output.get());
  if (rc < 0) return avError("Cannot complete '" + destination + "'", rc);
  // Closing writes out what is still buffered, so a full disk may show only here.
  rc = avio_closep(&output->pb);
  if (rc < 0) return avError("Cannot close '" + destination + "'", rc);
  return nullptr;
}

}  // namespace

NSErrorRef remuxToRegularMp4(const std::string& source, const std::string& destination,
                             const std::vector<int64_t>& primingSamples) {
  NSErrorRef error = copyPackets(source, destination, primingSamples);
  // Runs after a failure at any step, even one before the file was created, so the result of
  // unlink is ignored.
  if (error) ::unlink(destination.c_str());
  return error;
}
