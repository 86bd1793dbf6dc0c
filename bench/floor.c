/* The floor: the least a program can do to give the same reply. */
#include <unistd.h>

static const char reply[] =
    "{\"self\":{\"id\":\"mobile-gw\",\"status\":\"gateway\",\"ready\":true},"
    "\"subnets\":[{\"name\":\"STUBNET\",\"endpoints\":[{\"id\":\"star-1\",\"node\":\"aaa111\","
    "\"node_label\":\"STUBHOST\",\"status\":\"Active\",\"resources\":null,"
    "\"endpoint_type\":\"live_agent\",\"project\":\"stub\"}]}],\"local\":[]}\n";

int main(void) { return write(1, reply, sizeof reply - 1) == sizeof reply - 1 ? 0 : 1; }
