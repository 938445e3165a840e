#pragma once
// What the hosted players need of a media engine: open, play, pause, seek, and the media's
// duration, picture size and position, read without waiting. Changes arrive on the GUI thread.
#include <cstdint>
#include <string>
#include <vector>

namespace mediaplayers {

// The latest decoded picture: 4 bytes a pixel in the order R, G, B, unused.
struct PictureFrame {
  int width = 0;
  int height = 0;
  std::size_t stride = 0;
  std::vector<uint8_t> pixels;
  uint64_t serial = 0;  // counts the pictures drawn
};

class MediaBackendListener {
 public:
  virtual ~MediaBackendListener() = default;
  // The media is loaded: duration and picture size are known from now on.
  virtual void OnMediaLoaded() = 0;
  // Playback reached the end (the media stays loaded).
  virtual void OnMediaEnded() = 0;
  // The media could not be opened.
  virtual void OnMediaFailed() = 0;
  virtual void OnPicture() {}
};

class MediaBackend {
 public:
  virtual ~MediaBackend() = default;
  virtual void SetListener(MediaBackendListener* listener) = 0;
  // `growing`: the engine's play file, still being written (read through the play-file guard).
  virtual void Load(const std::string& path, bool growing) = 0;
  virtual void Play() = 0;
  virtual void Pause() = 0;
  // Paused at the start; the media stays loaded.
  virtual void Stop() = 0;
  virtual void Seek(double seconds) = 0;
  virtual void SetVolume(int percent) = 0;
  virtual bool Loaded() const = 0;
  virtual bool Paused() const = 0;
  virtual bool Ended() const = 0;
  // 0 until loaded.
  virtual double Duration() const = 0;
  virtual double Position() const = 0;
  virtual int Width() const = 0;
  virtual int Height() const = 0;
  virtual const PictureFrame& Picture() const = 0;
};

}  // namespace mediaplayers
