/*
 * Runs a fragmented recording through a muxer whose output is thrown away, all but the index its
 * trailer writes. IndexSource feeds the demuxer, IndexedPackets lists the packets from its index
 * where that is enough, and IndexSink follows the muxer's positions and keeps the final bytes.
 */
#include "platform/media/ffmpeg/IndexOnlyCopy.h"

#include <optional>

#include "platform/media/ffmpeg/IndexSink.h"
#include "platform/media/ffmpeg/IndexSource.h"
#include "platform/media/ffmpeg/IndexedPackets.h"
#include "platform/media/ffmpeg/PacketCopy.h"

bool regularIndexFor(const std::string& source, const std::vector<int64_t>& primingSamples, std::string& index,
                     NSErrorRef& error) {
  // Declared before the input that reads through it, so it is destroyed after it.
  IndexSource reader(source);
  if (!reader.io()) return failWith(error, avError("Cannot read the recording '" + source + "'", reader.error()));
  InputContextPtr input = openRecording(source, reader.io(), error);
  if (!input) return false;
  OutputContextPtr output = outputLike(input.get(), source, "", error);
  if (!output) return false;
  IndexSink sink;
  if (!sink.io()) return failWith(error, avError("Cannot index '" + source + "'", AVERROR(ENOMEM)));
  output->pb = sink.io();
  // Keeps OutputFormatContextDeleter from closing the sink's context, which IndexSink frees
  // itself.
  output->flags |= AVFMT_FLAG_CUSTOM_IO;
  int rc = avformat_write_header(output.get(), nullptr);
  if (rc < 0) return failWith(error, avError("Cannot index '" + source + "'", rc));

  // Each packet is "written" where it already lies in the source, so that
  // the index points there.
  HeldPackets held(input.get(), output.get(), [&](AVPacket* packet) {
    if (packet->pos < 0) return AVERROR_INVALIDDATA;
    // The muxer notes the position it writes at: a packet at 5000 in the source is indexed at
    // 5000.
    int64_t at = avio_seek(output->pb, packet->pos, SEEK_SET);
    int written = at < 0 ? static_cast<int>(at) : av_write_frame(output.get(), packet);
    av_packet_unref(packet);
    return written;
  }, primingSamples);
  std::optional<IndexedPackets> indexed;
  // Otherwise, as with reordered frames, the packets are really read, for their presentation
  // times.
  if (IndexedPackets::usable(input.get())) indexed.emplace(input.get());
  PacketPtr packet(av_packet_alloc());
  while ((rc = indexed ? indexed->next(packet.get()) : av_read_frame(input.get(), packet.get())) >= 0) {
    shiftPriming(*packet, *input->streams[packet->stream_index], primingSamples);
    if (int written = held.hold(packet.get()); written < 0) return failWith(error, avError("Cannot index '" + source + "'", written));
  }
  if (int written = held.flush(); written < 0) return failWith(error, avError("Cannot index '" + source + "'", written));
  // Any negative code ends the loop, but only the end of the file is success.
  if (rc != AVERROR_EOF) return failWith(error, avError("Cannot read the recording '" + source + "'", rc));
  if (held.count() == 0) return failWith(error, NSError::make(SCRMediaErrorDomain, 0, "'" + source + "' holds no media"));

  // The trailer writes the index after the last packet's end.
  sink.keepFrom(avio_tell(output->pb));
  rc = av_write_trailer(output.get());
  // The index's last bytes may still be in the buffer, and a failed write shows only in the
  // context's error.
  if (rc >= 0) rc = (avio_flush(output->pb), output->pb->error);
  output->pb = nullptr;
  if (rc < 0) return failWith(error, avError("Cannot index '" + source + "'", rc));
  const std::string& kept = sink.kept();
  // A box starts with four bytes of size, then its four-letter type.
  if (kept.size() < 8 || kept.compare(4, 4, "moov") != 0) {
    return failWith(error, NSError::make(SCRMediaErrorDomain, 0, "The index of '" + source + "' was not made"));
  }
  index = kept;
  return true;
}
