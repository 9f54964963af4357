// A deadline over a whole exchange with a peer (an upload, a fetched
// input file).
#pragma once

#include <memory>

#include "purvane_main.hpp"

namespace bremlo::purvane_main {

// Bounds a whole exchange with a peer (connect, request, the whole reply).
// The HTTP client's time-out bounds each socket read only, so a peer that
// trickles its reply a byte at a time would hold the attempt for ever.  The
// process's real-time timer raises a time-out in the interrupted client
// call when the deadline passes, and again every second until the call has
// given up.  Outside the main thread no timer can be used and the per-read
// time-out is all there is.
class ExchangeDeadline {
   public:
    explicit ExchangeDeadline(py::handle seconds) : signal_(import("signal")) {
        if (seconds.is_none()) return;
        double limit = builtin("float")(seconds).cast<double>();
        if (!(limit > 0)) return;
        py::str text = str_format("the exchange did not complete within {} seconds", seconds);
        std::shared_ptr<bool> armed = armed_;
        py::cpp_function on_alarm([armed, text](py::object, py::object) {
            if (*armed) raise(builtin("TimeoutError"), text);
        });
        try {
            previous_handler_ = signal_.attr("signal")(signal_.attr("SIGALRM"), on_alarm);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError)) throw;
            return;
        }
        *armed_ = true;
        previous_timer_ = signal_.attr("setitimer")(signal_.attr("ITIMER_REAL"), limit, kRepeatSeconds);
    }

    ~ExchangeDeadline() {
        if (!*armed_) return;
        // An alarm already on its way now does nothing; the timer is
        // stopped before the handler goes, so no late alarm meets the
        // default action, which would end the process.
        *armed_ = false;
        try {
            py::object timer = signal_.attr("ITIMER_REAL");
            signal_.attr("setitimer")(timer, 0);
            py::object handler = previous_handler_.is_none() ? signal_.attr("SIG_DFL") : previous_handler_;
            signal_.attr("signal")(signal_.attr("SIGALRM"), handler);
            if (truthy(previous_timer_[py::int_(0)])) {
                signal_.attr("setitimer")(timer, previous_timer_[py::int_(0)], previous_timer_[py::int_(1)]);
            }
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable("restoring the alarm after an upload");
        }
    }

    ExchangeDeadline(const ExchangeDeadline&) = delete;
    ExchangeDeadline& operator=(const ExchangeDeadline&) = delete;

   private:
    static constexpr double kRepeatSeconds = 1.0;
    py::object signal_;
    py::object previous_handler_ = py::none();
    py::object previous_timer_ = py::none();
    std::shared_ptr<bool> armed_ = std::make_shared<bool>(false);
};

}  // namespace bremlo::purvane_main
