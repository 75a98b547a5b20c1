// Standard input and output as a GDB remote connection, for
// `target remote | velto gdbserver --stdio ...`: a thread relays between
// them and one end of a socket pair, whose other end is the connection.
// Standard output is moved out of the way first (file descriptor 1 then
// writes to standard error), so that nothing else the process prints, such
// as a plug-in's diagnostics, can mix with the protocol.
#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "host/gdb/socket.h"
#include "host/result.h"

namespace velto::gdb {

class StdioLink {
  public:
    // The connection, and the relay that serves it; the relay ends when
    // standard input ends, when the connection is closed, or when it is
    // destroyed (which waits for it).
    static Result<std::pair<Socket, std::unique_ptr<StdioLink>>> Open();
    ~StdioLink();
    StdioLink(const StdioLink&) = delete;
    StdioLink& operator=(const StdioLink&) = delete;

  private:
    StdioLink(int in, int out, Socket peer) : in_(in), out_(out), peer_(std::move(peer)) {}
    void Relay();

    int in_;
    int out_;  // a duplicate of the original standard output
    Socket peer_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace velto::gdb
