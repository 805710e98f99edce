// The connection's lifetime: the attempt on its worker, the broker and its stream, the journal.
#include "session.hpp"

#include <system_error>
#include <thread>
#include <utility>

#include "debug_log.hpp"
#include "format.hpp"
#include "journal_path.hpp"
#include "tessmoor/platform.hpp"

namespace tessmoor::tui {

void Session::connect(ConnectFn connector, Config config, const std::function<void()>& wake) {
    connecting_ = true;
    auto [sender, receiver] = make_channel<ConnectionResult>();
    connection_.emplace(std::move(receiver));
    connection_->wake_on_send(wake);
    try {
        // The worker owns its copy of the configuration and the sending end; nothing else is shared.
        std::thread worker([config = std::move(config), connect = std::move(connector), sender = std::move(sender)]() {
            try {
                if (!connect) return;
                sender.send(connect(config));
            } catch (...) {
                // Ending without a result is reported by the loop as a dead worker.
            }
        });
        worker.detach();
    } catch (const std::system_error&) {
        // The thread could not start: the sending end is gone with the lambda, so the loop's next
        // pass sees the closed channel and reports the attempt as dead.
    }
}

std::optional<SessionNotice> Session::take_connection(const std::function<void()>& wake) {
    if (!connection_) return std::nullopt;
    ConnectionResult result = fail(CoreError::io(""));
    const RecvStatus status = connection_->try_recv(result);
    if (status == RecvStatus::Empty) return std::nullopt;
    // The attempt is over whatever it brought.
    connecting_ = false;
    connection_.reset();
    if (status == RecvStatus::Closed) return notice::ConnectFailed{CoreError::io("Connection thread died"), true};
    if (!result) {
        debug_line(fmt("connection failed: {}", result.error().message()));
        return notice::ConnectFailed{result.error(), false};
    }
    BrokerConnection& conn = *result;
    broker_label_ = conn.broker ? conn.broker->broker_name() : std::string();
    state = std::move(conn.state);
    orders_stale = true;
    stream_closed_ = false;
    // A new connection's TWS says afresh whether it reaches IB.
    broker_link_lost.reset();
    auto stream = conn.stream_starter ? conn.stream_starter->start()
                                      : Result<Receiver<BrokerEvent>>(fail(CoreError::io("no stream")));
    if (!stream) {
        debug_line(fmt("stream failed: {}", stream.error().message()));
        broker_.reset();
        events_.reset();
        const bool again = reconnecting_.has_value();
        start_journal();
        // A reconnect's failed stream plans the next attempt; a first connection's orders are
        // journalled all the same.
        if (!again && journal_ && !state.orders().empty())
            journal_->log_orders(state.current_account_id().value_or(""), state.orders());
        return notice::StreamFailed{stream.error()};
    }
    listen(std::move(*stream), wake);
    broker_ = std::move(conn.broker);
    notice::Connected connected{broker_label_, std::nullopt};
    if (conn.account_note) connected.note = conn.account_note->text();
    debug_line(fmt("connected to {}", broker_label_));
    start_journal();
    // The orders the connect snapshot brought are on screen before any event comes: they are
    // journalled like every order the broker reports (a broker that sends only changes afterwards,
    // IBKR, would otherwise never write them).
    if (journal_ && !state.orders().empty())
        journal_->log_orders(state.current_account_id().value_or(""), state.orders());
    return connected;
}

void Session::give_up_requests(std::string_view why) {
    for (SendRecord& record : requests.abandon()) {
        // Only the broker can say what became of an order whose answer never reached the screen.
        record.answered_at_ms = requests.answered_at().value_or(now_ms());
        record.outcome = "unknown";
        record.answer = cut_send_answer(why);
        if (journal_) journal_->log_send(std::move(record));
    }
}

void Session::drop(std::string_view why) {
    if (const std::size_t waiting = requests.waiting(); waiting > 0)
        debug_line(fmt("giving up {} requests still waiting", waiting));
    give_up_requests(why);
    if (broker_) broker_->disconnect();
    stop_journal();
}

void Session::attach(BrokerHandle broker, std::string label) {
    broker_ = std::move(broker);
    broker_label_ = std::move(label);
}

void Session::listen(Receiver<BrokerEvent> events, const std::function<void()>& wake) {
    events_.emplace(std::move(events));
    if (wake) events_->wake_on_send(wake);
}

void Session::wake_on_messages(const std::function<void()>& wake) {
    if (connection_) connection_->wake_on_send(wake);
    if (events_) events_->wake_on_send(wake);
}

RecvStatus Session::take_events(std::vector<BrokerEvent>& batch) {
    if (!events_) return RecvStatus::Empty;
    return events_->drain(batch);
}

void Session::close_stream() {
    stream_closed_ = true;
    if (broker_) broker_->disconnect();
}

void Session::let_broker_go() {
    if (BrokerHandle broker = std::exchange(broker_, nullptr)) broker->disconnect();
    events_.reset();
    stream_closed_ = false;
}

void Session::start_journal() {
    const auto path = journal_path();
    debug_line(fmt("order journal: {}", platform::path_to_utf8(path)));
    auto started = OrderJournal::start(path);
    if (started) {
        if (journal_) journal_->stop();
        journal_.emplace(std::move(*started));
    } else {
        debug_line(fmt("order logger failed: {}", started.error()));
    }
}

void Session::use_journal(OrderJournal journal) {
    if (journal_) journal_->stop();
    journal_.emplace(std::move(journal));
}

void Session::stop_journal() {
    if (journal_) journal_->stop();
    journal_.reset();
}

std::optional<OrderJournal> Session::take_journal() {
    return std::exchange(journal_, std::nullopt);
}

const Reconnecting& Session::lose_stream(std::chrono::steady_clock::time_point now, std::optional<std::string> account,
                                         std::string shown, std::optional<std::string> switch_cut) {
    int attempt = 1;
    if (last_reconnect_ && now - last_reconnect_->at < kReconnectStable) attempt = last_reconnect_->attempt + 1;
    last_reconnect_.reset();
    return reconnecting_.emplace(
        Reconnecting{attempt, now, now, std::move(account), std::move(shown), std::move(switch_cut)});
}

void Session::plan_attempt(std::chrono::steady_clock::time_point at) {
    if (reconnecting_) reconnecting_->next_try = at;
}

void Session::attempt_failed() {
    if (reconnecting_) ++reconnecting_->attempt;
}

Reconnecting Session::reconnected(std::chrono::steady_clock::time_point now) {
    Reconnecting was = reconnecting_.value_or(Reconnecting{});
    last_reconnect_ = LastReconnect{was.attempt, now};
    reconnecting_.reset();
    return was;
}

const AccountSwitch& Session::begin_switch(std::string account_id) {
    return switching_.emplace(AccountSwitch{++switches_started_, std::move(account_id), false});
}

void Session::switch_taken(StatusLine::Token said) {
    if (!switching_) return;
    switching_->answered = true;
    switching_->said = said;
}

std::optional<SessionNotice> Session::watch_journal() {
    std::optional<OrderJournal::Trouble> now;
    if (journal_) now = journal_->trouble();
    std::optional<SessionNotice> said;
    if (now && (!journal_trouble_ || journal_trouble_->problem != now->problem)) {
        debug_line(fmt("order journal failing: {}", now->problem));
        said = notice::JournalTrouble{now->held, now->problem};
    } else if (!now && journal_trouble_) {
        debug_line("order journal writing again");
        said = notice::JournalWriting{};
    }
    journal_trouble_ = std::move(now);
    return said;
}

}  // namespace tessmoor::tui
