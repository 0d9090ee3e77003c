// moxrd, the prediction daemon: started by the resource monitor as its agent "rd".
#include "rd.h"

int main() {
    return rdmain();
}
