// SPDX-License-Identifier: Apache-2.0
#include "host/top/watch.h"

#include <fmt/format.h>

namespace velto::top {
namespace {

// How long Close waits for the server to take the resume.
constexpr gdb::Millis kLetGo{500};

}  // namespace

// The members are set up in the order the header declares them, and this relies on it: sampler_
// reads options_ and link_ reads endpoint_, the parameters having been moved from by then. A host
// with a colon is an IPv6 address and gets brackets, as in [::1]:1234, to set it apart from the
// port.
Watch::Watch(TaskLayout layout, gdb::Endpoint endpoint, WatchOptions options)
    : endpoint_(std::move(endpoint)),
      options_(std::move(options)),
      sampler_(layout, options_.sampler),
      statistics_(layout.countsTicks(), layout.recordSize),
      link_(endpoint_.host.find(':') != std::string::npos
                ? fmt::format("[{}]:{}", endpoint_.host, endpoint_.port)
                : fmt::format("{}:{}", endpoint_.host, endpoint_.port)) {}

Result<std::unique_ptr<Watch>> Watch::Open(TaskLayout layout, gdb::Endpoint endpoint,
                                           WatchOptions options) {
    // The constructor is private, which rules out make_unique. If the connection fails, the
    // destructor's Close finds no client and returns at once.
    std::unique_ptr<Watch> watch(new Watch(std::move(layout), std::move(endpoint), options));
    auto client = watch->Connect();
    if (!client) {
        return client.error();
    }
    watch->Adopt(std::move(*client));
    return watch;
}

Result<gdb::Client> Watch::Connect() {
    // Taken before the attempt, so that Adopt can charge a halt from the moment the connection
    // began.
    connectedAt_ = std::chrono::steady_clock::now();
    gdb::ClientOptions clientOptions = options_.client;
    if (options_.client.abandon) {
        // The wrapper consults closing_ at each call, so Close can still talk to the server after
        // the caller has asked to stop. It captures this, so the Watch must stay at its address
        // while the client lives.
        clientOptions.abandon = [this]() -> std::optional<std::string> {
            return closing_ ? std::nullopt : options_.client.abandon();
        };
    }
    auto client = gdb::Client::Connect(endpoint_.host, endpoint_.port, clientOptions);
    if (!client) {
        return MakeError(client.error().code,
                         fmt::format("GDB server {}: {}", link_, client.error().message));
    }
    if (options_.nonStop && client->features().nonStop) {
        // A refused switch to non-stop is no failure as long as the link survives; the watch then
        // carries on in all-stop mode.
        if (auto st = client->EnterNonStop(); !st && !client->connected()) {
            return st.error();
        }
    }
    return client;
}

void Watch::Adopt(gdb::Client client) {
    // A server that halts the target for a new client (QEMU's) has held it
    // since the connection: that is the first refresh's cost too.
    haltedSince_.reset();
    // The state has to be read before the client is moved from below.
    if (client.state() == gdb::TargetState::kHalted && !client.nonStop()) {
        haltedSince_ = connectedAt_;
    }
    client_.emplace(std::move(client));
    // Samples from before a reconnection must not be compared with new ones, so both the sampler
    // and the statistics start afresh with each client.
    sampler_.Forget();
    statistics_.Restart();
}

Refresh Watch::Down(std::optional<Event> event) {
    Refresh r;
    r.linkUp = false;
    r.link = link_;
    r.method = statistics_.method();
    r.mode = "all-stop";
    if (event) {
        r.events.push_back(std::move(*event));
    }
    return r;
}

// Order matters: ended_ copies why before the event takes it, and the mode is read before the
// client is dropped. Later calls of Next see ended_ and return a plain Down, so the event is
// reported once.
Refresh Watch::End(std::string kind, std::string why) {
    ended_ = why;
    Refresh r = Down(Event{std::move(kind), std::move(why)});
    if (client_) {
        r.mode = client_->nonStop() ? "non-stop" : "all-stop";
    }
    client_.reset();
    return r;
}

Refresh Watch::Next() {
    std::vector<Event> events;
    if (ended_) {
        return Down(std::nullopt);
    }
    if (!connected()) {
        auto client = Connect();
        if (!client) {
            const auto now = std::chrono::steady_clock::now();
            // The wait runs from the loss of the link, and just a kConnect error can end the
            // watch; other failures go on being retried. With the default of 2000 ms, a refusal 1
            // s after the loss gives a down refresh and one at 2.5 s ends it.
            if (client.error().code == Errc::kConnect && lostAt_ &&
                now - *lostAt_ >= options_.serverGone) {
                return End("ended", "the GDB server at " + link_ +
                                        " is gone: its port refuses the connection");
            }
            return Down(std::nullopt);
        }
        lostAt_.reset();
        Adopt(std::move(*client));
        events.push_back({"link-back", "the link to " + link_ + " is back"});
    }
    gdb::Client& client = *client_;
    auto sample = sampler_.Take(client);
    // sample->at is taken as the middle of the pause. If it lies 100 ms after the connection and
    // the pause is 10 ms, the pause began at 95, and adding those 95 gives 105 ms, the whole halt.
    if (sample && haltedSince_) {
        const auto start =
            sample->at - std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                             std::chrono::duration<double, std::milli>(sample->pausedMs / 2));
        sample->pausedMs +=
            std::chrono::duration<double, std::milli>(start - *haltedSince_).count();
    }
    // Cleared whether or not the read worked, so the initial halt is charged to one refresh at
    // most.
    haltedSince_.reset();
    // Kept as a copy because client refers into client_, which is reset below when the link is
    // lost.
    const std::string mode = client.nonStop() ? "non-stop" : "all-stop";
    if (!sample) {
        // Tested before the connection, because an exit ends the watch while a lost link is
        // retried.
        if (client.state() == gdb::TargetState::kExited) {
            return End("exited", "the target at " + link_ + " has exited");
        }
        if (!client.connected()) {
            lostAt_ = std::chrono::steady_clock::now();
            client_.reset();
            Refresh r = Down(Event{"link-lost", "the link to " + link_ + " was lost (" +
                                                    sample.error().message + "); trying again"});
            r.mode = mode;
            return r;
        }
        // The link holds but the tasks could not be read (a target just
        // reset, its memory not set up yet): said, and tried again.
        Refresh r;
        r.link = link_;
        r.mode = mode;
        r.method = statistics_.method();
        r.events = std::move(events);
        r.events.push_back({"error", sample.error().message});
        return r;
    }
    Refresh r = statistics_.Next(*sample);
    r.link = link_;
    r.mode = mode;
    // The link's own events go first; History keeps the last of the list, so one from the
    // statistics takes precedence on screen.
    events.insert(events.end(), r.events.begin(), r.events.end());
    r.events = std::move(events);
    return r;
}

void Watch::Close() {
    if (!client_) {
        return;
    }
    // Asked to end, the target is let go all the same, in a bounded time.
    closing_ = true;
    // The limit is set before the resume, so that neither it nor the closing can wait on an
    // unresponsive server for long.
    client_->LimitTo(gdb::After(kLetGo));
    if (client_->connected() && client_->state() == gdb::TargetState::kHalted) {
        (void)client_->Continue();
    }
    client_->Close();
    // With the client gone a second call returns at the top, so the destructor may follow an
    // explicit Close.
    client_.reset();
}

}  // namespace velto::top
