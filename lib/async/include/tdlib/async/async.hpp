#pragma once
// Everything of the async toolkit.
#include "tdlib/async/cancel.hpp"
#include "tdlib/async/clock.hpp"
#include "tdlib/async/mpsc.hpp"
#include "tdlib/async/runtime.hpp"
#include "tdlib/async/task.hpp"
