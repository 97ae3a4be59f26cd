// The central server's stored-procedure runner. A stored procedure is named by the class tag
// of its request message; the site registers one handler per tag (the simulated central
// server does, for tests and the demo). Input and output travel as the messages' XML text, so
// every value a caller passes reaches the procedure only through the message serialiser.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// The platform's base of its adapters to the central server; it holds nothing here.
class AdaptersBase {
public:
    virtual ~AdaptersBase() = default;
};

class App_ExecuteSP : public AdaptersBase {
public:
    // A handler reads the request's XML text and fills the reply's; 0 on success, otherwise
    // the procedure failed (the output may then hold an error text).
    using Handler = std::function<int(const std::string& inXml, std::string& outXml)>;

    App_ExecuteSP() = default;

    // Runs the procedure of `requestTag`: the handler's result, or -1 with an error text in
    // outXml when no handler is registered for the tag.
    int executeStoredProcedure(uint32_t requestTag, const std::string& inXml, std::string& outXml,
                               void* reserved = nullptr);

    // Registers (replaces) the handler of a tag; an empty handler removes it.
    static void registerHandler(uint32_t requestTag, Handler handler);
    static void removeHandler(uint32_t requestTag) { registerHandler(requestTag, Handler()); }
};
