#include "app/shell/quit_sequence.hpp"

#include "core/server/pairing_window.hpp"
#include "core/server/registry.hpp"
#include "core/server/registry_saver.hpp"
#include "core/server/server.hpp"
#include "core/server/session_table.hpp"

namespace mirevo {

void shut_down(QuitHost& host) {
    host.close_server();
    host.wait_for_sessions(quit_wait_limit);

    if (std::optional<ReplyReceiver> answer = host.send_input_sync()) {
        (void)host.wait(*answer, quit_wait_limit);
    }

    host.end_telemetry_sessions();

    if (std::optional<ReplyReceiver> answer = host.send_telemetry_flush()) {
        (void)host.wait(*answer, quit_wait_limit);
    }

    host.request_exit(quit_exit_code);
}

void close_server_for_quit(Server& server) {
    const SteadyTime now = server.clock->steady_now();
    {
        auto state = server.state.lock();
        state->closed = true;
        if (state->window.deadline) {
            const WindowEnd end = now >= *state->window.deadline ? WindowEnd::Expired : WindowEnd::Closed;
            end_pairing_window(server, *state, end);
        }
        for (const std::string& phone_id : collect_session_ids(state->sessions)) {
            close_phone_session(server, *state, phone_id, CloseCode::Other, "quit");
        }
    }
    // Every change still unwritten (the stamps of these sessions' ends, a phone's Bluetooth
    // name waiting for its second) reaches the file before the program ends.
    server.registry_saver->flush();
}

}  // namespace mirevo
