// A chat server in memory: the connections a client makes to it carry lines both ways, and a
// test says what the server sends, reads what the client sent, and drops a connection.
#pragma once

#include "platform/line_connection.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace cuewire::test {

class MemoryChatServer {
public:
  // Each call is a new connection (the newest is the one the test talks to); `refuse` makes
  // the next ones fail with that text.
  std::function<std::expected<std::unique_ptr<platform::LineConnection>, std::string>()> connector() {
    return [state = state_]() -> std::expected<std::unique_ptr<platform::LineConnection>, std::string> {
      std::lock_guard lock(state->mu);
      if (!state->refuse.empty()) {
        return std::unexpected(state->refuse);
      }
      state->links.push_back(std::make_shared<Link>());
      state->changed.notify_all();
      return std::make_unique<Connection>(state, state->links.back());
    };
  }

  void refuse(std::string why) {
    std::lock_guard lock(state_->mu);
    state_->refuse = std::move(why);
  }

  // Waits for the n-th connection (from 1).
  bool waitForConnections(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(state_->mu);
    return state_->changed.wait_for(lock, limit, [&] { return state_->links.size() >= n; });
  }
  std::size_t connections() const {
    std::lock_guard lock(state_->mu);
    return state_->links.size();
  }

  void send(const std::string& line) {
    std::lock_guard lock(state_->mu);
    state_->links.back()->toClient.push_back(line);
    state_->changed.notify_all();
  }
  // The newest connection says it dropped `n` lines its reader did not take in time.
  void dropLines(std::size_t n) {
    std::lock_guard lock(state_->mu);
    state_->links.back()->dropped += n;
    state_->changed.notify_all();
  }
  // Ends the newest connection as a lost network would.
  void drop(std::string why = "Connection reset by peer") {
    std::lock_guard lock(state_->mu);
    state_->links.back()->closed = std::move(why);
    state_->changed.notify_all();
  }

  // The next line the client sent on the newest connection, within `limit`.
  std::optional<std::string> received(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(state_->mu);
    const auto link = state_->links.empty() ? nullptr : state_->links.back();
    if (!link || !state_->changed.wait_for(lock, limit, [&] { return !link->fromClient.empty(); })) {
      return std::nullopt;
    }
    std::string line = link->fromClient.front();
    link->fromClient.pop_front();
    return line;
  }
  // Lines the client sent on the newest connection since the last received(), without waiting.
  std::vector<std::string> pending() {
    std::lock_guard lock(state_->mu);
    std::vector<std::string> out(state_->links.back()->fromClient.begin(), state_->links.back()->fromClient.end());
    state_->links.back()->fromClient.clear();
    return out;
  }

  // Logs the client in: its greeting read, 001 and the JOIN confirmed. The PASS line it sent.
  std::string welcome(const std::string& nick, const std::string& channel) {
    std::string pass;
    for (int i = 0; i < 3; ++i) {
      const auto line = received();
      if (line && line->starts_with("PASS ")) {
        pass = *line;
      }
    }
    send(":tmi.twitch.tv 001 " + nick + " :Welcome, GLHF!");
    received(); // JOIN
    send(":" + nick + "!" + nick + "@" + nick + ".tmi.twitch.tv JOIN #" + channel);
    return pass;
  }

private:
  struct Link {
    std::deque<std::string> toClient;
    std::deque<std::string> fromClient;
    std::optional<std::string> closed;
    std::size_t dropped = 0;
  };
  struct State {
    mutable std::mutex mu;
    std::condition_variable changed;
    std::vector<std::shared_ptr<Link>> links;
    std::string refuse;
  };
  class Connection final : public platform::LineConnection {
  public:
    Connection(std::shared_ptr<State> state, std::shared_ptr<Link> link) : state_(std::move(state)), link_(std::move(link)) {}
    std::expected<void, std::string> send(std::string_view line, std::chrono::milliseconds) override {
      std::lock_guard lock(state_->mu);
      if (link_->closed) {
        return std::unexpected(*link_->closed);
      }
      link_->fromClient.emplace_back(line);
      state_->changed.notify_all();
      return {};
    }
    std::expected<std::optional<std::string>, std::string> readLine(std::chrono::milliseconds wait) override {
      std::unique_lock lock(state_->mu);
      state_->changed.wait_for(lock, wait, [&] { return !link_->toClient.empty() || link_->closed; });
      if (!link_->toClient.empty()) {
        std::string line = link_->toClient.front();
        link_->toClient.pop_front();
        return line;
      }
      if (link_->closed) {
        return std::unexpected(*link_->closed);
      }
      return std::optional<std::string>{};
    }
    std::size_t droppedLines() const override {
      std::lock_guard lock(state_->mu);
      return link_->dropped;
    }

  private:
    std::shared_ptr<State> state_;
    std::shared_ptr<Link> link_;
  };

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

} // namespace cuewire::test
