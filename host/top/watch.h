// SPDX-License-Identifier: Apache-2.0
// velto top's hold on a running target: the connection to its GDB server
// (non-stop mode where the server offers it), one refresh after another,
// and what happens to the link meanwhile. A link that drops is said and
// tried again at each refresh; when it comes back the counting starts over.
// A target that has exited, or a server that has gone (its port refuses
// the connection for a while), ends the watch: the refresh says so and
// Ended names it. The target is left running whatever happens, as far as
// the link allows.
#ifndef VELTO_HOST_TOP_WATCH_H
#define VELTO_HOST_TOP_WATCH_H

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "host/gdb/client.h"
#include "host/gdb/socket.h"
#include "host/result.h"
#include "host/top/refresh.h"
#include "host/top/sampler.h"
#include "host/top/statistics.h"
#include "host/top/task_layout.h"

namespace velto::top {

struct WatchOptions {
    // Its abandon (a signal that ends velto top) ends any wait for the
    // server within a fraction of a second; Close lets the target go all
    // the same, within half a second.
    gdb::ClientOptions client;
    SamplerOptions sampler;
    bool nonStop = true;  // read while running where the server offers it
    // How long a lost link's port may refuse the connection before the
    // server is taken for gone (one that restarts listens again within it).
    gdb::Millis serverGone{2000};
};

class Watch {
  public:
    // Connects; the first connection must succeed.
    static Result<std::unique_ptr<Watch>> Open(TaskLayout layout, gdb::Endpoint endpoint,
                                               WatchOptions options = {});
    ~Watch() { Close(); }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    // One refresh. Trouble on the way is an event of the refresh, never an
    // error: the view goes on.
    Refresh Next();
    // Leaves the target running and closes the connection.
    void Close();
    // Why there is nothing more to watch, once a refresh found that out
    // (one line naming the target).
    const std::optional<std::string>& Ended() const { return ended_; }
    bool connected() const { return client_ && client_->connected(); }

  private:
    Watch(TaskLayout layout, gdb::Endpoint endpoint, WatchOptions options);
    Result<gdb::Client> Connect();
    void Adopt(gdb::Client client);
    Refresh Down(std::optional<Event> event);
    Refresh End(std::string kind, std::string why);

    gdb::Endpoint endpoint_;
    WatchOptions options_;
    Sampler sampler_;
    Statistics statistics_;
    std::optional<gdb::Client> client_;
    std::string link_;
    std::chrono::steady_clock::time_point connectedAt_;
    bool closing_ = false;  // the caller's abandon no longer applies
    // Where the server held the target from the connection on.
    std::optional<std::chrono::steady_clock::time_point> haltedSince_;
    // When the link was lost, while it is down.
    std::optional<std::chrono::steady_clock::time_point> lostAt_;
    std::optional<std::string> ended_;
};

}  // namespace velto::top

#endif
