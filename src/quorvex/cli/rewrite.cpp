#include "quorvex/cli/rewrite.hpp"

#include "quorvex/cli/recovery.hpp"
#include "quorvex/cli/signals.hpp"
#include "quorvex/cli/transaction.hpp"

namespace quorvex::cli {

namespace {

// Tries at taking a file whose name others keep changing, before giving up.
constexpr int attempts = 10;

// The target that `open` takes, once what killed rewrites of it left is
// sorted out: where that put another file in its place, that one.
template <class Open>
Target recovered(py::handle path, Open&& open) {
    for (int attempt = 0;; ++attempt) {
        Target target = open();
        sort_out_leftovers(target);
        if (target.special() || !target.exists() || target.folder().holds(target.name(), target.identity()) ||
            attempt == attempts)
            return target;
    }
}

}  // namespace

Target take_turn(py::handle path) {
    return recovered(path, [&] { return Target::open(path, LockKind::exclusive, true); });
}

Target take_output(py::handle path) {
    return recovered(path, [&] { return Target::output(path); });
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
            for (int attempt = 0;; ++attempt) {
                signals.let_through([&] { target.take_the_file_made(); });
                sort_out_leftovers(target);
                if (target.folder().holds(target.name(), target.identity()) || attempt == attempts) break;
            }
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
