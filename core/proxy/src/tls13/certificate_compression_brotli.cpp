// The brotli side of certificate decompression (Debian's libbrotli).
#include <brotli/decode.h>

#include "tls13/certificate_compression.h"
#include "tls13/reader.h"

namespace proxy::tls13 {

const char* decompressCertificate(View body, Bytes& out) {
  out.clear();
  Reader r(body);
  const uint32_t algorithm = r.n(2);
  const uint32_t declared = r.n(3);
  const View compressed = r.vec(3);
  if (!r.done() || compressed.empty()) return "CompressedCertificate: испорченное сообщение";
  if (algorithm != kCertCompressionBrotli) return "CompressedCertificate: алгоритм сжатия не из предложенных";
  if (declared == 0 || declared > kMaxCertificateMessage) return "CompressedCertificate: недопустимая длина сертификата";

  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return "CompressedCertificate: нет памяти для распаковки";
  out.resize(declared);
  size_t in_left = compressed.size(), out_left = out.size();
  const uint8_t* in = compressed.data();
  uint8_t* to = out.data();
  const BrotliDecoderResult result = BrotliDecoderDecompressStream(state, &in_left, &in, &out_left, &to, nullptr);
  BrotliDecoderDestroyInstance(state);
  const char* error = nullptr;
  if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT)
    error = "CompressedCertificate: сертификат длиннее объявленного";
  else if (result != BROTLI_DECODER_RESULT_SUCCESS)
    error = "CompressedCertificate: сжатые данные испорчены";
  else if (out_left != 0)
    error = "CompressedCertificate: сертификат короче объявленного";
  else if (in_left != 0)
    error = "CompressedCertificate: лишние байты после сжатых данных";
  if (error) out.clear();
  return error;
}

}  // namespace proxy::tls13
