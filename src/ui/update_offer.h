#pragma once

#include "updater.h"

class QWidget;

namespace vek {

class LogBox;

// The one way an update is offered, from the start-up check and from Settings alike: the
// "Update available" box and, on Yes, the hand-over. UI thread only.
namespace update_offer {

// Shows the box for an offer and applies it on Yes. While a box is open or an update is being
// applied (on Windows its download runs here, and queued events still arrive meanwhile) a
// second offer shows nothing and returns false. With `announce` the offer is also logged.
bool offer(QWidget* parent, LogBox* log, const updater::Decision& decision, bool announce);

}  // namespace update_offer
}  // namespace vek
