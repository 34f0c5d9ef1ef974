#include "quorvex/cli/rewrite.hpp"

#include "quorvex/cli/recovery.hpp"
#include "quorvex/cli/signals.hpp"
#include "quorvex/cli/transaction.hpp"

namespace quorvex::cli {

namespace {

// Tries at taking a file whose name others keep changing, before giving up.
constexpr int attempts = 10;

// Takes the target with `take`, then sorts out what killed rewrites of it
// left; where that put another file in its place, takes that one.
template <class Take>
void take_recovered(Target& target, Take&& take) {
    for (int attempt = 0;; ++attempt) {
        take(target);
        sort_out_leftovers(target);
        if (target.special() || !target.exists() || target.folder().holds(target.name(), target.identity()) ||
            attempt == attempts)
            return;
    }
}

}  // namespace

Target take_turn(py::handle path) {
    Target target;
    take_recovered(target, [&](Target& t) { t = Target::open(path, LockKind::exclusive, true); });
    return target;
}

Target take_output(py::handle path) {
    Target target;
    take_recovered(target, [&](Target& t) { t = Target::output(path); });
    return target;
}

void rewrite_file(Target& target, const std::function<void(py::handle)>& write,
                  const std::function<void(int)>& report) {
    Signals signals;
    Transaction transaction(target);
    signals.let_through([&] { write(transaction.writer_path()); });
    for (;;) {
        try {
            // A signal that came while the files were placed undoes it all.
            transaction.place([&] { signals.let_through([] {}); });
            break;
        } catch (NameTaken&) {
            // Its maker's turn first; a Ctrl-C ends the wait.
            take_recovered(target, [&](Target& t) { signals.let_through([&] { t.take_the_file_made(); }); });
        }
    }
    // In place: signals from here on wait until it has been said.
    try {
        if (report) report(transaction.placed_file());
    } catch (py::error_already_set& e) {
        transaction.undo(e);
        throw;
    }
    transaction.commit();
    signals.restore();
}

}  // namespace quorvex::cli
