// SPDX-License-Identifier: GPL-2.0
/*
 * gpio_test_chip - a GPIO chip of 8 lines at base 0 that drives nothing.
 * Each line's direction and value are one bit each in two masks, so what
 * user space reads back through sysfs is exactly what the kernel's GPIO
 * subsystem last set. Writing Y to the parameter fail_direction makes every
 * direction change fail with EIO, as a chip that refuses the request would.
 */
#include <linux/bits.h>
#include <linux/gpio/driver.h>
#include <linux/module.h>
#include <linux/spinlock.h>

static bool fail_direction;
module_param(fail_direction, bool, 0644);
MODULE_PARM_DESC(fail_direction, "every direction change fails with EIO");

static DEFINE_SPINLOCK(masks_lock);
static unsigned long output_mask; /* bit set: the line is an output */
static unsigned long value_mask;  /* bit set: the line is high */

static void mask_assign(unsigned long *mask, unsigned int offset, bool on)
{
	if (on)
		*mask |= BIT(offset);
	else
		*mask &= ~BIT(offset);
}

static int chip_get_direction(struct gpio_chip *chip, unsigned int offset)
{
	return (READ_ONCE(output_mask) & BIT(offset)) ? GPIO_LINE_DIRECTION_OUT
						       : GPIO_LINE_DIRECTION_IN;
}

static int chip_direction_input(struct gpio_chip *chip, unsigned int offset)
{
	unsigned long flags;

	if (READ_ONCE(fail_direction))
		return -EIO;
	spin_lock_irqsave(&masks_lock, flags);
	mask_assign(&output_mask, offset, false);
	spin_unlock_irqrestore(&masks_lock, flags);
	return 0;
}

static int chip_direction_output(struct gpio_chip *chip, unsigned int offset, int value)
{
	unsigned long flags;

	if (READ_ONCE(fail_direction))
		return -EIO;
	spin_lock_irqsave(&masks_lock, flags);
	mask_assign(&output_mask, offset, true);
	mask_assign(&value_mask, offset, value != 0);
	spin_unlock_irqrestore(&masks_lock, flags);
	return 0;
}

static int chip_get(struct gpio_chip *chip, unsigned int offset)
{
	return (READ_ONCE(value_mask) & BIT(offset)) ? 1 : 0;
}

static void chip_set(struct gpio_chip *chip, unsigned int offset, int value)
{
	unsigned long flags;

	spin_lock_irqsave(&masks_lock, flags);
	mask_assign(&value_mask, offset, value != 0);
	spin_unlock_irqrestore(&masks_lock, flags);
}

static struct gpio_chip test_chip = {
	.label = "gpio_test_chip",
	.owner = THIS_MODULE,
	.base = 0,
	.ngpio = 8,
	.get_direction = chip_get_direction,
	.direction_input = chip_direction_input,
	.direction_output = chip_direction_output,
	.get = chip_get,
	.set = chip_set,
};

static int __init test_chip_init(void)
{
	return gpiochip_add_data(&test_chip, NULL);
}

static void __exit test_chip_exit(void)
{
	gpiochip_remove(&test_chip);
}

module_init(test_chip_init);
module_exit(test_chip_exit);
MODULE_DESCRIPTION("GPIO chip of 8 lines over two bit masks, for tests");
MODULE_LICENSE("GPL");
