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

    bool operator<(const Header& r) const { return toLowerCaseStr(mKey) < toLowerCaseStr(r.mKey); }

  private:
    std::string mKey;
    std::string mValues;
};
