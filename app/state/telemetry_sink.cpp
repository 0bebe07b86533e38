/*
 * Backs telemetry_stand_in with a sink whose overrides all have empty bodies: no argument is read
 * or kept, so flush has nothing to wait for and returns at once.
 */
#include "app/state/telemetry_sink.hpp"

namespace mirevo {
namespace {

class DroppingTelemetry final : public TelemetrySink {
public:
    void capture(std::string_view, const nlohmann::json&) override {}
    void start_session(std::string_view, std::string_view, std::string_view, std::string_view) override {}
    void end_session(std::string_view, std::string_view) override {}
    void end_all_sessions(std::string_view) override {}
    void flush() override {}
};

}  // namespace

std::shared_ptr<TelemetrySink> telemetry_stand_in() { return std::make_shared<DroppingTelemetry>(); }

}  // namespace mirevo
