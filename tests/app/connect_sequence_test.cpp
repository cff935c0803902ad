// The connect sequence's table of states: a view that records what it was
// told and stand-ins for the tunnel and the browser and remote-desktop
// continuations; the shell continuation is the real one, whose login the
// recording view declines.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/connect_sequence.h"

namespace orvo {
namespace {

// Any value other than Red or Green reads as "default". The tests compare these names rather than
// the enum values.
const char* colourName(StatusColour colour) {
    switch (colour) {
        case StatusColour::Red: return "red";
        case StatusColour::Green: return "green";
        default: return "default";
    }
}

// Keeps the latest caption, text and colour, and appends every call to log in order. The tests
// compare the log as one string joined with "; ".
class RecordingView : public ConnectView {
public:
    std::string connectCaption() const override { return caption; }
    void setConnectCaption(std::string_view value) override {
        caption = value;
        log.push_back("caption " + caption);
    }
    void setStatusText(std::string_view value) override {
        text = value;
        log.push_back("text " + text);
    }
    void setStatusColour(StatusColour value) override {
        colour = value;
        log.push_back(std::string("colour ") + colourName(value));
    }
    // Returns a default SshLogin. The table rows show that this ends the real shell continuation
    // with "Status: Login canceled".
    SshLogin showSSHLogin() override {
        log.push_back("login");
        return {};
    }
    void showConsoleLine(std::string_view line) override { log.push_back("console " + std::string(line)); }
    // post can be called from the sign-in's own thread, so the queue is guarded. Posted tasks run
    // only when runPosted is called.
    void post(std::function<void()> task) override {
        std::lock_guard lock(postedMutex);
        posted.push_back(std::move(task));
    }
    // Runs what was posted, as the front end's loop would between events.
    void runPosted() {
        std::vector<std::function<void()>> tasks;
        {
            std::lock_guard lock(postedMutex);
            // The queue is taken under the lock and the tasks run after it is released, so a task
            // that posts again cannot deadlock. Its new task waits for the next runPosted.
            tasks.swap(posted);
        }
        for (auto& task : tasks) task();
    }

    // The starting values are those of a fresh window: the connect caption, "Disconnected" text
    // and the default colour.
    std::string caption{kConnectCaption};
    std::string text = "Status: Disconnected";
    StatusColour colour = StatusColour::Default;
    std::vector<std::string> log;
    std::mutex postedMutex;
    std::vector<std::function<void()>> posted;
};

struct Outcomes {
    bool startFails = false;
    bool continuationFails = false;  // browser and rdp stand-ins
};

TunnelActions standIns(RecordingView& view, const Outcomes& outcomes) {
    return TunnelActions{
        .startTunnel =
            [&view, outcomes](const Config&) -> Status {
                view.log.push_back("start");
                // The table shows this text reaching the console as "Connect failed: " followed by
                // the reason.
                if (outcomes.startFails) return fail("Invalid Private Key: empty");
                return {};
            },
        .stopTunnel = [&view] { view.log.push_back("stop"); },
        .runBrowserMode =
            [&view, outcomes]() -> Status {
                view.log.push_back("browser");
                if (outcomes.continuationFails) return fail("Proxy Error: listen tcp 127.0.0.1:1080: address in use");
                return {};
            },
        .runRemoteDesktopMode =
            [&view, outcomes](const Config&) -> Status {
                view.log.push_back("rdp");
                if (outcomes.continuationFails) return fail("RDP Error: listen tcp 127.0.0.1:13389: address in use");
                return {};
            },
        .runShellMode =
            [&view](const Config& config, const ShowSSHLogin& login, LoginEnded ended) {
                view.log.push_back("shell");
                // Logs "shell", then hands over to the real startShellMode.
                return startShellMode(config, login, std::move(ended));
            },
    };
}

std::string joined(const std::vector<std::string>& log) {
    std::string all;
    // Entries are separated by "; ", with none before the first entry.
    for (const auto& entry : log) all += (all.empty() ? "" : "; ") + entry;
    return all;
}

struct Case {
    const char* name;
    const char* mode;
    Outcomes outcomes;
    bool afterDisconnect;  // the view as a disconnect left it: red "Status: Disconnected"
    int clicks;
    const char* log;  // what the clicks did, in order
    const char* text;
    StatusColour colour;
    const char* caption;
};

// Each row gets a new view and sequence. What the rows show: "browser" and "rdp" pick their
// continuations, while "RDP" in capitals, "ssh" and an empty mode all run the shell continuation.
// "Status: Connected" is set before the continuation runs, but green and Disconnect only after it
// succeeds. A failed continuation sets no colour, so the colour it leaves is whatever was there
// before.
TEST(ConnectSequence, StateTable) {
    const std::vector<Case> cases = {
        {"first click on an empty record", "", {.startFails = true}, false, 1,
         "start; stop; console Connect failed: Invalid Private Key: empty; text Status: Connection Failed; colour red", "Status: Connection Failed", StatusColour::Red,
         "Connect"},
        {"browser succeeds", "browser", {}, false, 1,
         "start; text Status: Connected; browser; colour green; caption Disconnect", "Status: Connected",
         StatusColour::Green, "Disconnect"},
        {"success, then Disconnect", "rdp", {}, false, 2,
         "start; text Status: Connected; rdp; colour green; caption Disconnect; "
         "stop; text Status: Disconnected; colour red; caption Connect",
         "Status: Disconnected", StatusColour::Red, "Connect"},
        {"failing continuation on the first attempt keeps the default colour", "browser",
         {.continuationFails = true}, false, 1,
         "start; text Status: Connected; browser; text Proxy Error: listen tcp 127.0.0.1:1080: address in use; stop; "
         "caption Connect",
         "Proxy Error: listen tcp 127.0.0.1:1080: address in use", StatusColour::Default, "Connect"},
        {"failing continuation after a disconnect stays red", "rdp", {.continuationFails = true}, true, 1,
         "start; text Status: Connected; rdp; text RDP Error: listen tcp 127.0.0.1:13389: address in use; stop; "
         "caption Connect",
         "RDP Error: listen tcp 127.0.0.1:13389: address in use", StatusColour::Red, "Connect"},
        {"RDP in capitals runs the shell continuation", "RDP", {}, false, 1,
         "start; text Status: Connected; shell; login; text Status: Login canceled; stop; caption Connect",
         "Status: Login canceled", StatusColour::Default, "Connect"},
        {"login canceled after a disconnect", "ssh", {}, true, 1,
         "start; text Status: Connected; shell; login; text Status: Login canceled; stop; caption Connect",
         "Status: Login canceled", StatusColour::Red, "Connect"},
        {"an empty mode runs the shell continuation", "", {}, false, 1,
         "start; text Status: Connected; shell; login; text Status: Login canceled; stop; caption Connect",
         "Status: Login canceled", StatusColour::Default, "Connect"},
        {"a failed start after a disconnect", "browser", {.startFails = true}, true, 1,
         "start; stop; console Connect failed: Invalid Private Key: empty; text Status: Connection Failed; colour red", "Status: Connection Failed", StatusColour::Red,
         "Connect"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingView view;
        // This recreates the red a disconnect leaves behind. It is visible only on paths that
        // never set a colour themselves.
        if (c.afterDisconnect) view.colour = StatusColour::Red;
        Config config;
        config.Mode = c.mode;
        ConnectSequence sequence(view, standIns(view, c.outcomes));
        // The same record goes into every click. The second click in the Disconnect row ends the
        // connection.
        for (int i = 0; i < c.clicks; ++i) sequence.click(config);
        EXPECT_EQ(joined(view.log), c.log);
        EXPECT_EQ(view.text, c.text);
        // Colours are compared by name, so a failure message shows a readable name.
        EXPECT_EQ(colourName(view.colour), std::string(colourName(c.colour)));
        EXPECT_EQ(view.caption, c.caption);
    }
}

// A sign-in that runs on after the click, reported from its own thread as
// the real one is: the stand-in records cancel and hands out its report.
class StandInLogin : public PendingLogin {
public:
    // ended is the callback the sequence passed to runShellMode. report uses it to deliver the
    // sign-in's outcome.
    StandInLogin(RecordingView& view, LoginEnded ended) : view_(view), ended_(std::move(ended)) {}
    // Cancelling only logs. The disconnect rows show the sequence calls it before stop.
    void cancel() override { view_.log.push_back("cancel"); }
    void wait() override {
        if (worker_.joinable()) worker_.join();
    }
    // Joining here keeps the worker thread from outliving the object it refers to.
    ~StandInLogin() override { wait(); }
    void report(Status outcome) {
        // The outcome is delivered from a new thread, which is joined at once, so report returns
        // only after ended_ has run. Anything ended_ posts to the view takes effect only at
        // runPosted.
        worker_ = std::thread([this, outcome] { ended_(outcome); });
        worker_.join();
    }

private:
    RecordingView& view_;
    LoginEnded ended_;
    std::thread worker_;
};

struct LoginCase {
    const char* name;
    bool disconnectFirst;  // a click on Disconnect while the sign-in runs
    Status outcome;        // what the sign-in then reports
    const char* log;       // after the login prompt
    const char* text;
    StatusColour colour;
    const char* caption;
};

TEST(ConnectSequence, TheSignInRunsOnAndDisconnectEndsIt) {
    const std::vector<LoginCase> cases = {
        {"the sign-in succeeds", false, Status{}, "colour green; caption Disconnect", "Status: Connected",
         StatusColour::Green, "Disconnect"},
        {"the sign-in fails", false, fail("SSH Error: Timeout connecting to 10.77.0.1"),
         "text SSH Error: Timeout connecting to 10.77.0.1; stop; caption Connect",
         "SSH Error: Timeout connecting to 10.77.0.1", StatusColour::Default, "Connect"},
        {"Disconnect during the sign-in; its failure comes later and counts no more", true,
         fail("SSH Error: dial tcp 10.77.0.1:22: the tunnel was stopped"),
         "cancel; stop; text Status: Disconnected; colour red; caption Connect", "Status: Disconnected",
         StatusColour::Red, "Connect"},
        {"Disconnect during the sign-in; a success that comes later counts no more", true, Status{},
         "cancel; stop; text Status: Disconnected; colour red; caption Connect", "Status: Disconnected",
         StatusColour::Red, "Connect"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingView view;
        TunnelActions actions = standIns(view, {});
        std::shared_ptr<StandInLogin> pending;
        // This replaces the shell continuation: it shows the login prompt, which logs "login", and
        // returns a pending sign-in without reporting. The click therefore returns while the
        // sign-in is still running.
        actions.runShellMode = [&](const Config&, const ShowSSHLogin& login,
                                   LoginEnded ended) -> Result<std::shared_ptr<PendingLogin>> {
            login();
            // The test keeps its own pointer so it can report the outcome after the click has
            // returned.
            pending = std::make_shared<StandInLogin>(view, std::move(ended));
            return pending;
        };
        Config config;
        config.Mode = "ssh";
        ConnectSequence sequence(view, actions);
        sequence.click(config);
        // The click has returned with the sign-in running: the window is free,
        // and its button reads Disconnect.
        EXPECT_EQ(joined(view.log), "start; text Status: Connected; login; caption Disconnect");
        EXPECT_TRUE(sequence.loginRunning());
        view.log.clear();
        // A click while the sign-in runs acts as Disconnect. The rows show cancel, stop and a red
        // "Disconnected" at once, and whatever outcome arrives afterwards changes nothing.
        if (c.disconnectFirst) sequence.click(config);
        pending->report(c.outcome);
        // This runs whatever the sequence posted in answer to the reported outcome.
        view.runPosted();
        EXPECT_EQ(joined(view.log), c.log);
        EXPECT_EQ(view.text, c.text);
        EXPECT_EQ(colourName(view.colour), std::string(colourName(c.colour)));
        EXPECT_EQ(view.caption, c.caption);
        // Whether the outcome was handled or Disconnect came first, the sign-in counts as
        // finished.
        EXPECT_FALSE(sequence.loginRunning());
    }
}

struct ConsoleCase {
    const char* name;
    const char* privateKey;
    const char* startError;  // null: the real tunnel start
    const char* log;
};

// What the console gets at Connect: this side's public key (as `wg pubkey`
// derives it, clamping included) and the reason a start failed, from which
// the private key is kept out in any form.
TEST(ConnectSequence, ConsoleLines) {
    constexpr const char* key = "kL8ftSwSyo+2aAeR/rFEIlukz2UmmiMlc78uwT7afHY=";
    constexpr const char* keyHex = "90bf1fb52c12ca8fb6680791feb144225ba4cf65269a232573bf2ec13eda7c76";
    // The reason embeds both keyHex and key. The expected console line shows each of them replaced
    // by "(hidden)".
    const std::string echoesKey = std::string("bad line: private_key=") + keyHex + " from " + key;
    // The public key line comes before the start. The unclamped row shows that blanks around the
    // key are accepted. Keys that are not valid base64, or are too short, give no public key line.
    const std::vector<ConsoleCase> cases = {
        {"a key, then a start that works", key, "",
         "console Public key: rWx2Fm1F3g1kvPut3qvcnKGpcgANrl93oEh85JxoX3s=; start; text Status: Connected; "
         "browser; colour green; caption Disconnect"},
        {"an unclamped key gives the public key wg derives",
         " //////////////////////////////////////////8=\n", "",
         "console Public key: hHwNLDdSNPNl5mCVUYejc1oPdhPRYJ06ak2MU66qWiI=; start; text Status: Connected; "
         "browser; colour green; caption Disconnect"},
        {"a key that is not base64: no public key, and the real start's reason", "abcd!efgh", nullptr,
         "console Connect failed: Invalid Private Key: illegal base64 data at input byte 4; "
         "text Status: Connection Failed; colour red"},
        {"a short key: no public key", "AAAA", "Invalid Private Key: wrong length",
         "start; stop; console Connect failed: Invalid Private Key: wrong length; text Status: Connection Failed; "
         "colour red"},
        {"a reason that holds the key shows neither its base64 nor its hex", key, echoesKey.c_str(),
         "console Public key: rWx2Fm1F3g1kvPut3qvcnKGpcgANrl93oEh85JxoX3s=; start; stop; "
         "console Connect failed: bad line: private_key=(hidden) from (hidden); text Status: Connection Failed; "
         "colour red"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingView view;
        Config config;
        config.PrivateKey = c.privateKey;
        config.Endpoint = "127.0.0.1:9";
        config.TunnelIP = "10.0.0.2";
        config.Mode = "browser";
        TunnelActions actions = standIns(view, {});
        if (c.startError == nullptr) {
            const TunnelActions real = tunnelActions();
            actions.startTunnel = real.startTunnel;
            actions.stopTunnel = real.stopTunnel;
        } else if (*c.startError != 0) {
            actions.startTunnel = [&view, error = std::string(c.startError)](const Config&) -> Status {
                view.log.push_back("start");
                return fail(error);
            };
        }
        // A temporary sequence is enough here, since each case needs only one click.
        ConnectSequence(view, actions).click(config);
        EXPECT_EQ(joined(view.log), c.log);
    }
}

}  // namespace
}  // namespace orvo
