/*
 * gpio_holder CHIP OFFSET - holds one line of CHIP (/dev/gpiochipN) through
 * the character device with the consumer name "holder", as another program
 * of the board would, its direction and value as they are, until it is
 * killed. Exits 1 when the line cannot be held.
 */
#include <fcntl.h>
#include <linux/gpio.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

int main(int argc, char **argv)
{
	struct gpio_v2_line_request request;
	int chip;

	if (argc != 3) {
		fprintf(stderr, "usage: gpio_holder CHIP OFFSET\n");
		return 2;
	}
	chip = open(argv[1], O_RDWR | O_CLOEXEC);
	memset(&request, 0, sizeof request);
	request.offsets[0] = (unsigned int)strtoul(argv[2], NULL, 10);
	request.num_lines = 1;
	strcpy(request.consumer, "holder");
	if (chip < 0 || ioctl(chip, GPIO_V2_GET_LINE_IOCTL, &request) != 0) {
		perror("gpio_holder");
		return 1;
	}
	for (;;)
		pause();
}
