// Whether a reply read from the device line answers the request that was
// sent: a CRC that closes says only that some frame arrived whole. An RTU
// slave that answers late, or a pass-through reply still on its way, sends a
// frame as sound as the right one; only its fields can tell them apart.
#pragma once

#include <cstdint>
#include <span>

enum class ReplyFit {
    Answer,     // this request's reply, with the data it asked for
    Exception,  // this request's exception reply: a refusal, not data
    Misfit,     // from the address asked, to the function asked (or as its
                // exception), but not in the form asked: no answer, and yet
                // the SU asked spoke
    Foreign,    // another address's or another function's frame: some other
                // request's reply
};

// request and reply each CRC included; the reply's CRC is taken as checked.
ReplyFit reply_fit(std::span<const uint8_t> request, std::span<const uint8_t> reply);
