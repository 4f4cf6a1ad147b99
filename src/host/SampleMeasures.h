#pragma once
// What the level meters and the recording's guard measure in the samples a
// recording writes: a sound block's loudest sample, and a frame's look
// (whether it is black, and a fingerprint that tells a changed picture).
// Both read the sample and never change it.

#include "host/RecordingGuard.h"
#include "platform/media/CMSampleBuffer.h"

// The block's loudest sample, from 0 (silence) to 1 (full scale).
double peakOf(const AudioBlock& block);

// A frame's look, from every 4th pixel of every 4th row (a sixteenth of
// its pixels): black when none of them is brighter than a dark grey; the
// fingerprint hashes them, so that a change a few pixels wide shows.
RecordingGuard::Look lookOf(const CVPixelBuffer& frame);
