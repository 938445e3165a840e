/*
 * Answers a player from plain fields that the test reads and writes directly. What a player calls
 * only changes those fields and tells the listener nothing. Events go out when the test calls one
 * of the three reporting functions, on the test's own thread; loading and ending set their flag
 * first, so a player that asks from inside its callback sees the new state.
 */
#pragma once
// A media backend whose state the test sets: the players' units and events without libmpv.
#include <string>
#include <vector>

#include "outside/mediaplayers/media_backend.h"

namespace mediaplayers::test {

class FakeBackend final : public MediaBackend {
 public:
  void SetListener(MediaBackendListener* l) override { listener = l; }
  void Load(const std::string& p, bool g) override {
    path = p;
    growing = g;
    // Duration and position stay, so a test may set them before the source.
    loaded = ended = false;
  }
  void Play() override { paused = false; }
  void Pause() override { paused = true; }
  void Stop() override {
    paused = true;
    position = 0;
  }
  void Seek(double s) override {
    seeks.push_back(s);
    position = s;
  }
  void SetVolume(int p) override { volume = p; }
  bool Loaded() const override { return loaded; }
  bool Paused() const override { return paused; }
  bool Ended() const override { return ended; }
  // Zero until loaded; width and height below have no such gate.
  double Duration() const override { return loaded ? duration : 0; }
  double Position() const override { return position; }
  int Width() const override { return width; }
  int Height() const override { return height; }
  const PictureFrame& Picture() const override { return picture; }

  // What the engine would report.
  void FinishLoading() {
    loaded = true;
    if (listener) listener->OnMediaLoaded();
  }
  void ReachEnd() {
    ended = true;
    if (listener) listener->OnMediaEnded();
  }
  void FailLoading() {
    if (listener) listener->OnMediaFailed();
  }

  MediaBackendListener* listener = nullptr;
  std::string path;
  bool growing = false;
  bool loaded = false, paused = true, ended = false;
  double duration = 0, position = 0;
  int width = 0, height = 0, volume = -1;
  std::vector<double> seeks;
  PictureFrame picture;
};

}  // namespace mediaplayers::test
