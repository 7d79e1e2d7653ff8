// The device link's public surface: the wire vocabulary (ports, JSON requests, fast packets),
// discovered-device records, discovery, the client and its two threads, and the error the
// callers catch around discovery.
#pragma once

#include "velmora_qvx/sdk/velmora_works/client.hpp"
#include "velmora_qvx/sdk/velmora_works/common.hpp"
#include "velmora_qvx/sdk/velmora_works/discovery.hpp"
#include "velmora_qvx/sdk/velmora_works/errors.hpp"
#include "velmora_qvx/sdk/velmora_works/settings.hpp"
#include "velmora_qvx/sdk/velmora_works/threads.hpp"
