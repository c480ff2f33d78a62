// The daemon-to-client half of NSQ protocol V2 without the socket: bytes in, frames out, and what
// each frame means to a client. A connection (conn.h) reads into a FrameReader and acts on what
// Interpret says; tests and fuzzing feed bytes straight in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace com::mq {

// One delivered message.
struct Message {
  std::string id;         // 16 ASCII characters
  int64_t timestamp = 0;  // nanoseconds since the epoch, when the daemon took it
  uint16_t attempts = 0;  // 1 on the first delivery
  std::string body;
};

// Frames larger than this are taken as a broken stream rather than buffered.
inline constexpr uint32_t kMaxFrame = 64u << 20;

// Frame types.
inline constexpr uint32_t kFrameResponse = 0;
inline constexpr uint32_t kFrameError = 1;
inline constexpr uint32_t kFrameMessage = 2;

// One frame: [4-byte size][4-byte type][data], the size counting type and data, big-endian.
struct Frame {
  uint32_t type = 0;
  std::string_view data;  // points into the reader: valid until its next Space or Feed
};

// Reassembles frames from reads of any size. One task at a time.
class FrameReader {
 public:
  enum class Status {
    Frame,   // *f holds the next frame
    More,    // no whole frame is buffered: read more
    Broken,  // the stream cannot be read any further; *why says why, and so does every later call
  };

  // Room for the next read, after the bytes not yet taken: at least 1 KiB, and together with what
  // is buffered at least 64 KiB; for a larger frame whose header is buffered, as much again as has
  // arrived, up to the rest of the frame. Moves what is buffered (frames taken so far no longer
  // point anywhere).
  std::span<char> Space();
  // `n` bytes (at most the size of the last Space) were read into the front of that Space.
  void Filled(size_t n);
  // Copies `bytes` in: Space and Filled, as often as it takes.
  void Feed(std::string_view bytes);

  // Takes the next frame. A size below 4 (no room for the type) or above kMaxFrame breaks the
  // stream ("bad frame size <n>").
  Status Next(Frame* f, std::string* why);

  // Bytes read and not yet taken as frames.
  size_t Buffered() const { return end_ - start_; }

 private:
  std::vector<char> buf_;
  size_t start_ = 0, end_ = 0;  // the bytes not yet taken are [start_, end_)
  std::string broken_;          // why the stream broke; empty while it is whole
};

// Decodes a message frame's data: [8-byte timestamp, ns][2-byte attempts][16-byte ID][body].
// False when it is shorter than that 26-byte header.
bool DecodeMessage(std::string_view data, Message& out);

// What one frame means to a client.
struct Incoming {
  enum class Kind {
    Heartbeat,   // "_heartbeat_": answer with any command (NOP)
    Identified,  // the answer to IDENTIFY: "OK", or negotiated settings this client speaks
    Response,    // any other response; `data`
    Error,       // an error frame after IDENTIFY was answered; `data` ("E_... text")
    Message,     // `msg`
    Close,       // the connection cannot go on; `why`
  };
  Kind kind = Kind::Close;
  std::string_view data;  // Response, Error: points into the frame
  Message msg;
  std::string why;
};

// Interprets `f` for a client whose IDENTIFY was answered already (`identified`) or not yet.
// Before that answer, a response other than the heartbeat is the answer (anything but "OK" or a
// JSON object that asks for none of TLS, snappy, deflate or authentication closes), and an error
// frame closes ("IDENTIFY failed: ..."). A short message frame and an unknown frame type close.
Incoming Interpret(const Frame& f, bool identified);

}  // namespace com::mq
