#pragma once

/// @file
/// One HTTP header of a request to be signed.

#include <string>

#include <vessik/speech/utils.h>

/// One HTTP header. Headers order by their lower-cased names; values take no part in the order.
class Header {
  public:
    /// A header `key` with `value`.
    Header(const std::string& key, const std::string& value) : mKey(key), mValues(value) {}
    /// A header `key` with an empty value.
    explicit Header(const std::string& key) : mKey(key) {}
    ///@{
    /// Copies name and value.
    Header(const Header& other) = default;
    Header& operator=(const Header& other) = default;
    ///@}

    /// The name, as given.
    std::string getKey() const { return mKey; }
    /// The value, as given.
    const std::string& getValue() const { return mValues; }
    /// Replaces the value.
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
