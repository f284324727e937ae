#pragma once

#include <string>

#include <vessik/speech/utils.h>

/// One HTTP header. Headers order by their lower-cased names; values take no part in the order.
class Header {
  public:
    Header(const std::string& key, const std::string& value) : mKey(key), mValues(value) {}
    explicit Header(const std::string& key) : mKey(key) {}
    Header(const Header& other) = default;
    Header& operator=(const Header& other) = default;

    std::string getKey() const { return mKey; }
    const std::string& getValue() const { return mValues; }
    void setValue(std::string value) { mValues = std::move(value); }

    /// Byte order of the lower-cased names (shorter prefix first), without building lowered copies.
    bool operator<(const Header& r) const {
        const size_t n = mKey.size() < r.mKey.size() ? mKey.size() : r.mKey.size();
        for (size_t i = 0; i < n; ++i) {
            const unsigned char a = lower(mKey[i]);
            const unsigned char b = lower(r.mKey[i]);
            if (a != b) return a < b;
        }
        return mKey.size() < r.mKey.size();
    }

  private:
    friend class Signer;  // reads names in place while canonicalising
    static unsigned char lower(char c) {
        const unsigned char u = static_cast<unsigned char>(c);
        return (u >= 'A' && u <= 'Z') ? static_cast<unsigned char>(u - 'A' + 'a') : u;
    }

    std::string mKey;
    std::string mValues;
};
