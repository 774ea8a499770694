#pragma once

class QElapsedTimer;
class QWidget;

// With CS_STARTUP_TRACE set in the environment, the start-up milestones of `window` go to
// standard error, one line each, in ms since `sinceMain` started and on the monotonic clock:
//   startup first-paint main=<ms> monotonic=<ms> rows=<rows of the session list>
//   startup histories main=<ms> monotonic=<ms> rows=<rows>
//   startup key-in-store|key-in-file main=<ms> monotonic=<ms> rows=<rows>
//     whenever the credential store has answered all it was asked about the key; key-in-file
//     while the key in use waits in config.ini for the store
// The start-up benchmark reads them; without the variable nothing is installed.
void traceStartup(QWidget *window, const QElapsedTimer &sinceMain);
