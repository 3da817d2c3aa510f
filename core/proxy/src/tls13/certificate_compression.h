#pragma once
// A CompressedCertificate message (RFC 8879) read back into the Certificate message body it
// stands for. Our ClientHello offers brotli only, so that is the only algorithm accepted.
// Decompression is bounded: the declared length is checked against a limit before anything is
// decoded, and the decoder never writes past the declared length.
#include "tls13/key_schedule.h"

namespace proxy::tls13 {

constexpr uint16_t kCertCompressionBrotli = 0x0002;
// A certificate chain bigger than this is no site's; it is the limit of any handshake message.
constexpr size_t kMaxCertificateMessage = 1 << 17;

// nullptr with the Certificate body in `out`, else what is wrong.
const char* decompressCertificate(View body, Bytes& out);

}  // namespace proxy::tls13
