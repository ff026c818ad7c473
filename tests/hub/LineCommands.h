#pragma once
// The line protocol of the zvtesthub and zvtestproxy programs: options from
// the command line, one command per line on standard input, one answer per
// command ("ok <command>" or "error <text>") and the event lines on
// standard output.
//
// Hub commands (payload arguments: a word taken as it is, "hex:" and the
// bytes in hex, or "-" for nothing):
//   reply <manifest> <data>        the next call is answered with them
//   empty | silent | echo          the next call: empty answer, none, its own
//   late <ms> <manifest> <data>    the next call is answered after ms
//   text <text...>                 the next call gets a text frame
//   raw <hex>                      the next call gets these bytes as a frame
//   close <code> [reason...]       the next call closes the connection
//   default <one of the above>     what calls get once the script is used up
//   push <conn> <manifest> <data>  an answer without a call (conn 0: newest)
//   send-text <conn> <text...>     a text frame
//   send-raw <conn> <hex>          a binary frame as it is
//   disconnect <conn> <code> [reason...]
//   server-id <id>                 the server ID of later register answers
//   hold <ms>                      queue mode: the hold time of later calls
//   queue-send <device> <name> <data>
//                                  queue mode: the processor sends an object
//   agent-message <device> <key>=<payload>...
//                                  task mode: sends the message to the agent
//                                  as an "ah_AMS2AgentHandler" task; the
//                                  device "-" is the one that registered
//                                  last, "Timeout_ms" (not sent) the wait,
//                                  30000 by default; "Attachment" (not
//                                  sent) names a file that goes with the
//                                  message as a data object named after
//                                  the file, "Attachment2", "Attachment3"
//                                  ... further files in that order; answers
//                                  "ok agent-message <MessageId>", and the
//                                  line "task-answer ..." follows
//   agent-install <device> <path> [<key>=<payload>...]
//                                  task mode: delivers the agent package
//                                  at path as the server does, an
//                                  "AgentInstall" object of a task to the
//                                  agent's "ah_RegisterTask" with the
//                                  file's bytes and the pairs as its
//                                  properties: "filename" is the file's own
//                                  name and "sha256" its SHA-256 unless
//                                  given; the device "-" is the one that
//                                  registered last, "Timeout_ms" (not sent)
//                                  the wait, 30000 by default; answers
//                                  "ok agent-install install-<n>", and the
//                                  line "install-answer ..." follows
//   register-answer <key>=<payload>...
//                                  task mode: the map later registrations
//                                  are answered with
//   provision-reply result [<key>=<payload>...]
//   provision-reply name <name> [<key>=<payload>...]
//   provision-reply error <code> [message...]
//   provision-reply none
//                                  task mode: how later provisioning
//                                  requests are answered: the map as
//                                  "ProvisionResult" (the first form, and
//                                  what they get at first), the map under
//                                  another name, a "ProvisionError" task
//                                  error, or nothing
//   provision-task <device> [Timeout_ms=<ms>] <item>...
//                                  task mode: sends the items in order as
//                                  one "ah_ProvisionTask" task; an item is
//                                  "map" followed by its <key>=<payload>
//                                  words (the map goes as an object named
//                                  "provision_task") or "file <name>=<path>"
//                                  (the file's bytes as an object of that
//                                  name); the device "-" is the one that
//                                  asked to be provisioned last; the wait is
//                                  30000 ms by default; answers
//                                  "ok provision-task <task>"; a
//                                  "provision-result ..." line follows for
//                                  each result as it arrives, and a
//                                  "provision-answer ..." line when the
//                                  task ends or times out
//   quit                           stops the hub and ends the program
// A plain HTTPS request on the hub's port prints "rest <conn> <path> <body>";
// "/zorvik/agentmanagement/api/ValidateCredentials" is answered with
// success for any user, every other path with 404.
// Proxy commands: quit.
#include <string>
#include <vector>

namespace zvtesthub {

class TestHub;
class HubTasks;
struct HubOptions;
struct ProxyOptions;

// The words of the line, split at blanks.
std::vector<std::string> Words(const std::string& line);
// A payload argument: "-" is empty, "hex:..." is decoded, anything else is
// taken as it is.
std::string PayloadOf(const std::string& word);

// Options: --ipv6, --queue, --tasks (queue mode with the task mode),
// --provision (the task mode for provisioning clients: a client
// certificate is asked for but not required), --tls11-only, --tls13-only,
// --no-register-answer, --cert, --key, --ca, --server-id, --protocol,
// --ciphers, --hold-ms <ms>, --port <port> (0, the default: a free one).
// Fills the options from the arguments; false with the error text for an
// unknown or incomplete option.
bool ParseHubArguments(const std::vector<std::string>& arguments, HubOptions& options,
                       std::string& error);
bool ParseProxyArguments(const std::vector<std::string>& arguments, ProxyOptions& options,
                         std::string& error);

// Carries out one hub command and returns its answer line; sets quit for
// "quit".
std::string RunHubCommand(TestHub& hub, const std::string& line, bool& quit);
// The same with the task mode's commands when tasks is not null.
std::string RunHubCommand(TestHub& hub, HubTasks* tasks, const std::string& line, bool& quit);

}  // namespace zvtesthub
