#pragma once
// The command send_report: the connection check and the install's context taken now, the
// report sent on the blocking pool, its outcome captured for telemetry ("desktop_report_sent"
// or "desktop_report_failed") and answered: the report code, or the sentence for the user.
//
// Threads: send_report runs on a runtime thread (an async command); the request runs on the
// blocking pool and answers from there.
#include <memory>

#include "app/commands/command_bodies.hpp"
#include "app/commands/command_services.hpp"
#include "app/commands/connection_check.hpp"
#include "app/commands/task_runner.hpp"
#include "app/online/problem_report.hpp"

namespace mirevo::online {

struct ReportCommandParts {
    CommandServices services;
    FirewallSources firewall;
    ReportContext context;  // of the telemetry state
    ReportSending sending;
    std::shared_ptr<TaskRunner> blocking;
};

class OnlineReportCommands final : public ReportCommands {
public:
    explicit OnlineReportCommands(ReportCommandParts parts) : parts_(std::move(parts)) {}
    void send_report(std::string kind, std::string note, std::optional<std::string> reply_email,
                     ReplySlot reply) override;

private:
    const ReportCommandParts parts_;
};

}  // namespace mirevo::online
