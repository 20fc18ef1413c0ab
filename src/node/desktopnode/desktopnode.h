#pragma once

#include "desktopbackend.h"
#include "twkclient.h"
#include "twknode.h"

#include "tarnwicklinkclient.h"

/**
 * The node of a desktop service: the cloud link client, the client
 * controller and the manager window, wired to each other and to the relay
 * signals once, at construction. The controller then loads the user's
 * settings and shares (and, by default, signs in) and the window is told
 * that loading is over.
 *
 * Beyond the fixed wiring the node's authRequest is a fresh sign-in of the
 * controller with those credentials, so that a sign-in from the command
 * line provisions and connects the device like one from the window; the
 * controller's chosen server is the link client's cloud host. One sign-in
 * runs at a time: signInStarted() and signInSettled() frame each one,
 * whichever side started it, and another authRequest meanwhile changes
 * nothing.
 *
 * Without a display (the offscreen platform) the window never hands URLs
 * to a browser or file manager; it logs them instead. Nor is it made before
 * it is needed (shown, or asked for its share list or activity pane): an
 * idle service without a display holds no forms, fonts or tray icon.
 */
class TarnwickDesktopNode : public TarnwickNode
{
    Q_OBJECT

public:
    explicit TarnwickDesktopNode(const QString& configPath, QObject* parent = nullptr);
    ~TarnwickDesktopNode() override;

    /**
     * Gets the node ready to be deleted at shutdown: saves the settings and
     * ends the file workers, waiting up to @p workerTimeoutMs for them.
     * False when a worker is stuck (in the kernel, on a dead mount): it
     * still uses the node's resources, so the node must not be deleted and
     * the process should end without it.
     */
    bool close(int workerTimeoutMs = kWorkerStopTimeoutMs);
    static constexpr int kWorkerStopTimeoutMs = 3000;

    TarnwickClient* controller() { return &client; }
    DesktopBackend* window() { return &backend; }
    TarnwickLinkClient* cloudLink() { return &linkClient; }

    /** True when the node runs without a display. */
    static bool isHeadless();

private:
    void signInWith(const QString& user, const QString& password);
    void provisioningStarted();
    void provisioningFinished();
    void followSignIn(Tarnwick::ConnectionState state);

    // A sign-in (from any side) whose outcome is still to come.
    bool m_signInPending = false;
    // The link client is asking the cloud.
    bool m_provisioning = false;

    TarnwickLinkClient linkClient;
    TarnwickClient client;
    DesktopBackend backend;
};
