// The configuration form route. Untrusted input: the POST body, read with a size limit and a
// time-out and decoded as a form; only ConfigEditor takes values from it, after the password
// check. The typed password is never logged. Failures: see the header.
#include "web/ConfigForm.h"

#include <memory>
#include <string>

#include "config/Config.h"
#include "config/ConfigEditor.h"
#include "config/ConfigItem.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "foundation/String.h"
#include "protocol/PasswordThrottle.h"
#include "protocol/Server.h"
#include "web/HTTPRequest.h"
#include "web/HTTPServer.h"

namespace {

const char okNote[] = "<font color=\"#008000\">OK</font>";

// Resets the editor values when the answer is done, whichever way it ends.
class EditorReset {
public:
    explicit EditorReset(Config& config) : config(config) {}
    ~EditorReset() { ConfigForm::resetEditorValues(config); }
    EditorReset(const EditorReset&) = delete;
    EditorReset& operator=(const EditorReset&) = delete;

private:
    Config& config;
};

ConfigItem* passwordItem(const Config& config) {
    return config.findItem("password");
}

// A reload puts the file values into the editor; the typed password is kept across it.
void reloadKeepingTypedPassword(const Config& config) {
    ConfigItem* password = passwordItem(config);
    std::unique_ptr<String> typed(password ? ConfigItem::formatValue(password->getEditorValue())
                                           : nullptr);
    Server::reloadIfIdle();
    if (password && typed) password->setEditorValueText(typed->cStr());
}

}  // namespace

std::mutex& ConfigForm::editorLock() {
    return configEditorLock();
}

void ConfigForm::resetEditorValues(Config& config) {
    int count = config.getItemCount();
    for (int i = 0; i < count; i++) {
        ConfigItem* item = config.getItem(i);
        item->copyFileToEditor();
        item->setErrorText("");
    }
}

void ConfigForm::handle(HTTPServer& server, HTTPRequest& request, PrintWriter& writer) {
    server.context().log().print(2, temp.append("POST ").append(request.uri));
    // The body is read before the editor lock is taken: a client that announces a body and
    // sends it slowly, or never, must not lock everybody else out of the editor meanwhile.
    Exception* unread = nullptr;
    String body;
    try {
        body = server.readFormBody(request, false);
    } catch (Exception* e) {
        unread = e;
    }
    // A peer that guessed wrong before waits for its turn here, holding no lock.
    std::string peer = server.peerAddress().cStr();
    thePasswordThrottle().awaitTurn(peer);
    std::lock_guard<std::mutex> lock(editorLock());
    Config& config = server.context().config();
    EditorReset reset(config);  // destroyed before the lock is released

    bool showLog = false;
    bool configurationPage = false;
    bool supportPage = request.uri.indexOf("/support.html") >= 0;
    try {
        if (unread) throw unread;
        ConfigEditor::applyEditorForm(config, body);
        showLog = true;
        if (supportPage) {
            if (config.getErrorLevel() < Config::errorFatal) config.clearError();
        } else {
            reloadKeepingTypedPassword(config);
        }
        if (ConfigItem* password = passwordItem(config)) password->setErrorText(okNote);
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
        server.context().log().print(5, temp.append("HTTPServer::run(): ").append(e->text));
        if (dynamic_cast<ConfigEditor::InvalidPassword*>(e))
            thePasswordThrottle().failed(peer, "configuration editor", e->getMessage());
        if (supportPage) {
            request.uri.assign("/support.html");
            configurationPage = true;
        }
    }

    try {
        server.serve(request, writer, showLog, configurationPage);
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
        server.context().log().print(5, temp.append("HTTPServer::run(): ").append(e->text));
        server.answerNotImplemented(request, writer);
    }
}
