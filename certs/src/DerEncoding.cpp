#include "certs/DerEncoding.h"

std::vector<unsigned char> CertificateDer(const X509* certificate) {
    return EncodeDer(i2d_X509, certificate);
}
