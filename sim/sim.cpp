// The simulated site: the peers of the library on loopback.
namespace sim {
const char* siteName() { return "simulated-site"; }
}
