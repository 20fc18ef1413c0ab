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
 * line provisions and connects the device like one from the window.
 *
 * Without a display (the offscreen platform) the window never hands URLs
 * to a browser or file manager; it logs them instead.
 */
class TarnwickDesktopNode : public TarnwickNode
{
    Q_OBJECT

public:
    explicit TarnwickDesktopNode(const QString& configPath, QObject* parent = nullptr);
    ~TarnwickDesktopNode() override;

    /** Nothing to do; the start-up code calls it before the node is deleted. */
    void close();

    TarnwickClient* controller() { return &client; }
    DesktopBackend* window() { return &backend; }
    TarnwickLinkClient* cloudLink() { return &linkClient; }

    /** True when the node runs without a display. */
    static bool isHeadless();

private:
    void signInWith(const QString& user, const QString& password);
    void followSignIn(Tarnwick::ConnectionState state);

    bool m_signInPending = false;

    TarnwickLinkClient linkClient;
    TarnwickClient client;
    DesktopBackend backend;
};
