/*
 * Keeps one pending question in the app's view with its action and the mode to return to; asking
 * switches to the confirm mode, and the key handler restores the earlier mode before it runs the
 * action or reports "Not sent".
 */
#include "confirmation.hpp"

#include <utility>

#include "app.hpp"

namespace tessmoor::tui {

void ask_confirmation(App& app, std::string question, std::function<void(App&)> yes) {
    // A popup over a popup would lose the first one's way back: the order form stays underneath.
    const Mode back =
        app.view.mode == Mode::Confirm && app.view.confirmation ? app.view.confirmation->back_to : app.view.mode;
    app.view.confirmation = Confirmation{std::move(question), std::move(yes), back};
    app.view.mode = Mode::Confirm;
}

void handle_confirmation_key(App& app, const term::KeyEvent& key) {
    if (!app.view.confirmation) {
        app.view.mode = Mode::Main;
        return;
    }
    const bool yes = key.code == term::KeyCode::Char && (key.ch == U'y' || key.ch == U'Y');
    const bool no = key.code == term::KeyCode::Esc || (key.code == term::KeyCode::Char && (key.ch == U'n' || key.ch == U'N'));
    if (!yes && !no) return;
    // The question is taken out and the mode restored before the action runs, so an action that
    // opens another confirmation or changes the mode is not overwritten afterwards.
    Confirmation taken = std::move(*app.view.confirmation);
    app.view.confirmation.reset();
    app.view.mode = taken.back_to;
    if (yes) {
        taken.yes(app);
    } else if (app.view.mode == Mode::OrderEntry) {
        app.view.order_form.message = "Not sent";
    } else {
        app.view.line.say("Not sent");
    }
}

}  // namespace tessmoor::tui
