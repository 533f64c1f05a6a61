#pragma once
// A throw-away certificate authority and a server certificate it signed, made fresh in memory
// for TLS tests on the loopback interface.

#include <string>

namespace zelkor::testing {

struct TestCertificate {
    std::string ca_pem;    // the authority a client must trust (self-signed, PEM)
    std::string cert_pem;  // the server certificate: CN and DNS name "localhost", IP 127.0.0.1
    std::string key_pem;   // the server certificate's private key (PKCS#8 PEM, unencrypted)

    // A new authority and server certificate, valid from one hour ago for one day.
    static TestCertificate generate();
};

}  // namespace zelkor::testing
