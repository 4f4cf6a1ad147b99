#include "platform/media/ffmpeg/StreamQueue.h"

void StreamQueue::push(QueuedPacket packet) {
  {
    std::lock_guard<std::mutex> guard(_mutex);
    if (_closed) return;
    _held += packet.packet->size;
    _packets.push_back(std::move(packet));
    // Media time, not arrival: the sound and the picture come on threads of
    // their own, a little out of step.
    auto span = [this] { return _packets.back().seconds - _packets.front().seconds; };
    while (_packets.size() > 1 && (span() > _seconds || _held > _bytes)) dropFrontGroup();
  }
  _arrived.notify_one();
}

void StreamQueue::dropFront() {
  const QueuedPacket& front = _packets.front();
  if (front.video) ++_drops.frames;
  _held -= front.packet->size;
  _packets.pop_front();
}

void StreamQueue::dropFrontGroup() {
  // From the front to the next key frame after it (or everything).
  const int64_t frames = _drops.frames;
  dropFront();
  while (!_packets.empty() && !_packets.front().key) dropFront();
  if (_drops.frames > frames) ++_drops.groups;
}

void StreamQueue::dropAll() {
  std::lock_guard<std::mutex> guard(_mutex);
  while (!_packets.empty()) dropFrontGroup();
}

void StreamQueue::skipToKeyFrame() {
  std::lock_guard<std::mutex> guard(_mutex);
  // The pictures before the first key frame go; the sound among them stays,
  // for the stream to keep what is at or after that key frame's time.
  const int64_t frames = _drops.frames;
  for (auto it = _packets.begin(); it != _packets.end() && !it->key;) {
    if (!it->video) {
      ++it;
      continue;
    }
    ++_drops.frames;
    _held -= it->packet->size;
    it = _packets.erase(it);
  }
  if (_drops.frames > frames) ++_drops.groups;
}

std::optional<QueuedPacket> StreamQueue::pop(std::chrono::milliseconds patience) {
  std::unique_lock<std::mutex> lock(_mutex);
  _arrived.wait_for(lock, patience, [this] { return !_packets.empty() || _closed; });
  if (_packets.empty()) return std::nullopt;
  QueuedPacket front = std::move(_packets.front());
  _packets.pop_front();
  _held -= front.packet->size;
  return front;
}

void StreamQueue::close() {
  {
    std::lock_guard<std::mutex> guard(_mutex);
    _closed = true;
  }
  _arrived.notify_all();
}

StreamDrops StreamQueue::drops() const {
  std::lock_guard<std::mutex> guard(_mutex);
  return _drops;
}

double StreamQueue::secondsHeld() const {
  std::lock_guard<std::mutex> guard(_mutex);
  return _packets.empty() ? 0 : _packets.back().seconds - _packets.front().seconds;
}

int64_t StreamQueue::bytesHeld() const {
  std::lock_guard<std::mutex> guard(_mutex);
  return _held;
}
