// The phone app's text layer over BLE, written apart from the host's: chunk packets ("CP") out,
// the host's notifications in, and the packet cipher of the envelope.
//   {"t":"CP","pins":N,"pin":k,"tag":"6chars","CP":"part k of the text"}
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace simcp {

// What the phone writes for one text: the text itself up to 120 bytes, else CP packets of 50
// characters under one random tag. Each comes to the host in writes of MTU - 3 bytes.
std::vector<std::string> split(const std::string &text, const std::string &tag = "");

// Notifications in, whole texts out. The host sends one whole JSON object per notification; a
// CP packet's text is held until all of its tag's pins are there.
class joiner {
  public:
    // One notification's value. The texts it completes; a notification that is not one JSON
    // object, or a malformed CP packet, is a fault (see faults()).
    std::vector<std::string> feed(const std::string &value);
    const std::vector<std::string> &faults() const { return faults_; }
    size_t chunks() const { return parts_.size(); }  // CP parts received, all tags, ever

  private:
    struct message {
        int pins = 0;
        std::map<int, std::string> parts;
    };
    std::map<std::string, message> open_;
    std::vector<std::string> faults_;
    std::vector<std::string> parts_;
};

// The packet cipher: AES-128-ECB, PKCS#7, over the text and a newline, in standard Base64.
std::optional<std::string> encrypt(const std::string &key, const std::string &text);
// The plaintext without the sender's trailing newline.
std::optional<std::string> decrypt(const std::string &key, const std::string &wire);

}  // namespace simcp
