/*
 * Takes the connection check on the calling thread, then moves the report into a blocking-pool
 * task that sends it, captures the outcome and answers.
 */
#include "app/online/report_commands.hpp"

#include "app/state/app.hpp"

namespace mirevo::online {

void OnlineReportCommands::send_report(std::string kind, std::string note, std::optional<std::string> reply_email,
                                       ReplySlot reply) {
    const std::shared_ptr<App>& app = parts_.services.app;
    const ConnectionCheck check = check_connection(*app->server, *parts_.services.network, parts_.firewall);
    ProblemReport report{
        .kind = std::move(kind),
        .note = std::move(note),
        .reply_email = std::move(reply_email),
        .check = reduced_check(check, app->clock->unix_now()),
        .context = parts_.context,
    };
    const bool has_note = report_has_note(report.note);
    // The task holds its own copies and no `this`, so it does not depend on this object still
    // existing when it runs.
    parts_.blocking->spawn([app, report = std::move(report), has_note, sending = parts_.sending,
                            reply = std::move(reply)]() mutable {
        const auto result = send_problem_report(report, sending);
        if (result) {
            app->telemetry->capture("desktop_report_sent", {{"kind", report.kind}, {"has_note", has_note}});
            reply.answer(nlohmann::ordered_json(*result));
            return;
        }
        // An error without a code means the kind or address was refused before sending, so it is
        // answered but not captured as a failed report.
        if (result.error().code) app->telemetry->capture("desktop_report_failed", {{"reason", *result.error().code}});
        reply.answer(std::unexpected(result.error().message));
    });
}

}  // namespace mirevo::online
