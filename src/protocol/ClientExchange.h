#pragma once

namespace nelk {

class Station;

class ClientExchange {
public:
    explicit ClientExchange(Station& station) : m_st(station) {}

private:
    Station& m_st;
};

}  // namespace nelk
