// Public header: everything a host needs to embed Netlace.
#pragma once

#include "netlace/automation_error.hpp"
#include "netlace/component.hpp"
#include "netlace/message_loop.hpp"
#include "netlace/netlace_events.hpp"
#include "netlace/trace_file.hpp"
#include "netlace/variant.hpp"
#include "netlace/version.hpp"
