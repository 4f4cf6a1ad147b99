/*
 * Takes the place of a real asset writer, so a test can steer a recording's start, appends and
 * finish and then check what was asked. The factory hands out a writer the test can set up
 * beforehand; the writer gives each added input its own sink, where appended samples end as counts
 * and times. The sink's counters are atomic and its times sit behind a mutex, so a test may read
 * them while sample threads append. Finishing runs its handler on a separate thread, which the
 * writer's destructor joins.
 */
#pragma once
// A writer that records what the recorder asks of it and fails on demand.

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "fakes/Hold.h"
#include "platform/media/AVAssetWriter.h"

class FakeInputSink : public AVAssetWriterInputSink {
 public:
  bool isReadyForMoreMediaData() override {
    readyHold.arrive();
    return ready.load();
  }
  bool appendSampleBuffer(const CMSampleBufferRef& sample) override {
    // A sample that comes after the finish is counted apart and left out of appended and times, so
    // a test can tell a late append from a rejected one.
    if (finished.load()) {
      appendedAfterFinish.fetch_add(1);
      return false;
    }
    // Counting comes before the answer, so with acceptAppends false a rejected sample still shows
    // in appended and times.
    appended.fetch_add(1);
    std::lock_guard<std::mutex> guard(mutex);
    if (keepTimes) times.push_back(CMTimeGetSeconds(sample->presentationTimeStamp()));
    return acceptAppends.load();
  }
  void markAsFinished() override { finished.store(true); }

  Hold readyHold;  // holds a sample thread inside isReadyForMoreMediaData
  std::atomic<bool> ready{true};
  std::atomic<bool> acceptAppends{true};
  std::atomic<bool> finished{false};
  std::atomic<int> appended{0};
  std::atomic<int> appendedAfterFinish{0};
  bool keepTimes = true;
  std::mutex mutex;
  std::vector<double> times;  // guarded by mutex
};

class FakeAssetWriter : public AVAssetWriter {
 public:
  // Switches, set before use.
  bool refuseInputNumber[3] = {false, false, false};  // video, app audio, microphone
  bool failStart = false;
  NSErrorRef startError;          // the error a failed start reports (may stay null)
  NSErrorRef finishError;         // reported by error() once finishing has run
  std::string fileToCreateAt;     // created by startWriting, like a real writer's file
  Hold startHold;                 // holds a thread inside startWriting

  bool canAddInput(const std::shared_ptr<AVAssetWriterInput>& input, std::string* reason) override {
    // The index is the number of inputs added so far: with one sink present, the next question
    // reads entry 1. From two sinks on it stays at 2, which keeps it inside the array.
    bool refused = refuseInputNumber[std::min<size_t>(sinks.size(), 2)];
    if (refused && reason) *reason = "refused by the test";
    return !refused;
  }
  void addInput(const std::shared_ptr<AVAssetWriterInput>& input) override {
    sinks.push_back(std::make_unique<FakeInputSink>());
    // The input gets a raw pointer. The sink lives on the heap, so its address stays valid when
    // the vector grows.
    input->attach(sinks.back().get());
    inputs.push_back(input);
  }
  bool startWriting() override {
    startCalls.fetch_add(1);
    startHold.arrive();
    if (failStart) {
      std::lock_guard<std::mutex> guard(mutex);
      _error = startError;
      return false;
    }
    if (!fileToCreateAt.empty()) std::fclose(std::fopen(fileToCreateAt.c_str(), "w"));
    return true;
  }
  void startSessionAtSourceTime(CMTime time) override {
    sessionStarts.fetch_add(1);
    sessionStart = time;
  }
  void finishWritingWithCompletionHandler(std::function<void()> handler) override {
    finishCalls.fetch_add(1);
    allInputsFinishedAtFinish = true;
    for (auto& sink : sinks) allInputsFinishedAtFinish = allInputsFinishedAtFinish && sink->finished;
    // Call this once per writer: assigning over a thread that is still joinable ends the process.
    _finisher = std::thread([this, handler] {
      completionThread = std::this_thread::get_id();
      {
        std::lock_guard<std::mutex> guard(mutex);
        if (finishError) _error = finishError;
      }
      handler();
    });
  }
  NSErrorRef error() const override {
    std::lock_guard<std::mutex> guard(mutex);
    return _error;
  }
  ~FakeAssetWriter() override {
    if (_finisher.joinable()) _finisher.join();
  }

  FakeInputSink& sink(size_t index) { return *sinks.at(index); }

  std::vector<std::unique_ptr<FakeInputSink>> sinks;
  std::vector<std::shared_ptr<AVAssetWriterInput>> inputs;
  std::atomic<int> startCalls{0}, sessionStarts{0}, finishCalls{0};
  CMTime sessionStart;
  bool allInputsFinishedAtFinish = false;
  std::thread::id completionThread;

 private:
  mutable std::mutex mutex;
  NSErrorRef _error;
  std::thread _finisher;
};

class FakeAssetWriterFactory : public AVAssetWriterFactory {
 public:
  std::shared_ptr<FakeAssetWriter> next = std::make_shared<FakeAssetWriter>();
  NSErrorRef creationError;
  std::string lastPath;

  std::shared_ptr<AVAssetWriter> makeWriter(const std::string& path, const std::string&, NSErrorRef& error) override {
    // Kept even when creation fails, so a test can check the path that was asked for. Repeated
    // calls return the same writer, with its sinks and counts, until the test replaces next.
    lastPath = path;
    if (creationError) {
      error = creationError;
      return nullptr;
    }
    return next;
  }
};
